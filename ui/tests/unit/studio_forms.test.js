import { describe, expect, it } from 'vitest'
import { JOB_STATUS, defaultRunForm } from '../../src/studio/constants.js'
import {
  cleanupBlocked, formPlan, formProblem, jobCancellable, jobElapsed, jobFinished, jobParameters, jobShortMessage, keepUnchanged,
  planInputs, readinessBlocker, readinessOf,
} from '../../src/studio/logic.js'

// An imported text-to-image graph as the snapshot shows its run fields.
const imported = {
  id: 'local-tiny', engine: 'comfyui', media: ['image'],
  fields: [
    { key: '1.ckpt_name', node: '1', input: 'ckpt_name', kind: 'checkpoints', value: 'tiny.safetensors', class: 'CheckpointLoaderSimple' },
    { key: '2.text', node: '2', input: 'text', kind: 'text', value: 'a cat', role: 'positive' },
    { key: '3.text', node: '3', input: 'text', kind: 'text', value: '', role: 'negative' },
    { key: '4.height', node: '4', input: 'height', kind: 'integer', value: 48 },
    { key: '4.width', node: '4', input: 'width', kind: 'integer', value: 64 },
    { key: '5.cfg', node: '5', input: 'cfg', kind: 'number', value: 1 },
    { key: '5.seed', node: '5', input: 'seed', kind: 'seed', value: '1' },
    { key: '6.text', node: '6', input: 'text', kind: 'text', value: 'x' },
    { key: '7.text', node: '7', input: 'text', kind: 'text', value: 'y' },
    { key: '8.image', node: '8', input: 'image', kind: 'image', value: 'in.png' },
  ],
}

describe('run forms', () => {
  it('shows each workflow only what its run binds, under readable labels and inputs of its kind', () => {
    const plan = formPlan(imported)
    expect(plan.general).toEqual([])
    expect(plan.fields.map((f) => [f.key, f.label, f.control])).toEqual([
      ['1.ckpt_name', '模型', 'choice'],
      ['2.text', '提示词', 'text'],
      ['3.text', '反向提示词', 'text'],
      ['4.height', '高', 'number'],
      ['4.width', '宽', 'number'],
      ['5.cfg', 'CFG', 'number'],
      ['5.seed', '种子', 'seed'],
      ['6.text', '文本 · 节点 6', 'text'],
      ['7.text', '文本 · 节点 7', 'text'],
      ['8.image', '图片', 'file'],
    ])
    expect(formPlan({ id: 'sdxs-text', fields: imported.fields })).toEqual({
      general: ['prompt', 'negative', 'width', 'height', 'steps', 'seed'], fields: [],
    })
    expect(formPlan({ id: 'sdxs-image' }).general).toContain('image')
    const tela = formPlan({ id: 'local-h3', engine: 'tela', fields: [{ key: 'mode', kind: 'text', value: 't2v' }] })
    expect(tela.general).toContain('frames')
    expect(tela.fields.map((f) => f.key)).toEqual(['mode'])
    expect(formPlan(null)).toEqual({ general: [], fields: [] })
  })

  it('sends an imported workflow its overrides, numbers as numbers, and none of the general form', () => {
    const form = defaultRunForm()
    form.overrides = { '2.text': 'a tiny cat', '4.width': 128, '9.gone': 'x', '3.text': '' }
    const inputs = planInputs(formPlan(imported), form)
    expect(inputs).toEqual({ overrides: { '2.text': 'a tiny cat', '4.width': 128 } })
    form.overrides['2.text'] = 'changed'
    expect(inputs.overrides['2.text']).toBe('a tiny cat')
    const template = planInputs(formPlan({ id: 'sdxs-text' }), { ...defaultRunForm(), seed: ' 42 ' })
    expect(template).toEqual({
      prompt: defaultRunForm().prompt, negative: '', width: 512, height: 512, steps: 1, seed: '42', overrides: {},
    })
  })

  it('refuses before sending what the backend would refuse', () => {
    const template = formPlan({ id: 'sdxs-text' })
    const ok = defaultRunForm()
    const cases = [
      [{ prompt: '  ' }, '请输入提示词'],
      [{ width: null }, '请填写宽'],
      [{ height: 'abc' }, '请填写高'],
      [{ width: 100 }, '尺寸须为 64–4096 之间的 8 的倍数'],
      [{ steps: null }, '步数须为正整数'],
      [{ seed: '-3' }, '种子必须是非负整数'],
      [{ seed: '' }, ''],
      [{}, ''],
    ]
    for (const [change, text] of cases) expect(formProblem(template, { ...ok, ...change }), JSON.stringify(change)).toBe(text)
    const plan = formPlan(imported)
    const form = (overrides) => ({ ...defaultRunForm(), overrides })
    expect(formProblem(plan, form({}))).toBe('')
    expect(formProblem(plan, form({ '2.text': ' ' }))).toBe('请输入提示词')
    expect(formProblem(plan, form({ '4.width': '12' }))).toBe('「宽」须为数字')
    expect(formProblem(plan, form({ '4.width': 1.5 }))).toBe('「宽」须为非负整数')
    expect(formProblem(plan, form({ '5.seed': 'x' }))).toBe('种子必须是非负整数')
    // An empty negative prompt is allowed.
    expect(formProblem(plan, form({ '3.text': '' }))).toBe('')
  })

  it('tells what a workflow still lacks before it is run', () => {
    expect(readinessBlocker(null)).toBe('')
    expect(readinessBlocker(readinessOf({ resources: [{ key: 'a', status: 'ready' }], node_packs: [] }))).toBe('')
    expect(readinessBlocker(readinessOf({ resources: [{ key: 'a', status: 'missing' }], node_packs: [{ status: 'missing' }] })))
      .toBe('这个工作流还缺 1 个模型和 1 个节点包，请先在工作流页补齐')
    expect(readinessBlocker(readinessOf({ resources: [], node_packs: [], blocker: '需要先安装 ComfyUI' }))).toBe('需要先安装 ComfyUI')
  })
})

describe('jobs as the pages show them', () => {
  it('labels every status in Chinese and treats a failed archive as finished', () => {
    for (const status of ['queued', 'preparing', 'submitting', 'running', 'uncertain', 'completed', 'failed', 'archive_failed', 'canceled']) {
      expect(JOB_STATUS[status]?.[0], status).toMatch(/[\u4e00-\u9fff]/)
    }
    expect(jobFinished({ status: 'archive_failed' })).toBe(true)
    expect(jobCancellable({ status: 'archive_failed' })).toBe(false)
    for (const status of ['queued', 'preparing', 'submitting', 'running']) expect(jobCancellable({ status }), status).toBe(true)
    expect(cleanupBlocked({ jobs: [{ status: 'archive_failed' }], downloads: [] })).toBe(false)
    expect(cleanupBlocked({ jobs: [{ status: 'submitting' }], downloads: [] })).toBe(true)
  })

  it('shortens ComfyUI failures to the node and the first line of its error', () => {
    const messages = [
      ['execution_start', { prompt_id: 'p' }],
      ['execution_error', {
        node_id: '5', node_type: 'KSampler', exception_type: 'RuntimeError',
        exception_message: 'CUDA error: out of memory\nCUDA kernel errors might be asynchronously reported',
        traceback: ['  File "x.py", line 1\n'.repeat(80)],
      }],
    ]
    const message = `本地执行失败：${JSON.stringify(messages)}`
    expect(message.length).toBeGreaterThan(1500)
    expect(jobShortMessage({ message })).toBe('本地执行失败：节点 5（KSampler）：CUDA error: out of memory')
    expect(jobShortMessage({ message: '本地执行失败：not json' })).toBe('本地执行失败：not json')
    expect(jobShortMessage({ message: '本地执行失败：[]' })).toBe('本地执行失败')
    expect(jobShortMessage({ message: '显存不足，任务已停止。' })).toBe('显存不足，任务已停止。')
    expect(jobShortMessage({ message: `${'长'.repeat(300)}` }).length).toBe(200)
    expect(jobShortMessage({})).toBe('')
  })

  it('counts elapsed time from the start, or from creation, in either unit', () => {
    expect(jobElapsed({ started_at: 100 }, 175000)).toBe('1 分 15 秒')
    expect(jobElapsed({ created: 1_700_000_000_000 }, 1_700_000_005_000)).toBe('5 秒')
    expect(jobElapsed({ started_at: 10, finished_at: 12 }, 99_000)).toBe('2 秒')
    expect(jobElapsed({}, 5)).toBe('')
  })

  it('shows what a job ran with: its bound values and its overrides under their labels', () => {
    const job = {
      workflow: imported, seed: '7',
      request: { prompt: '', width: 0, steps: 0, seed: '', ref_images: [], overrides: { '2.text': 'a tiny cat', '4.width': 128, '9.x': 1 } },
    }
    expect(jobParameters(job, imported)).toEqual([['提示词', 'a tiny cat'], ['宽', '128'], ['9.x', '1']])
    const template = { workflow: 'sdxs-text', request: { prompt: 'p', width: 512, steps: 1, ref_images: ['/a.png'], overrides: {} } }
    expect(jobParameters(template, { id: 'sdxs-text' })).toEqual([['提示词', 'p'], ['宽', '512'], ['步数', '1'], ['ref_images', '/a.png']])
  })

  it('keeps the objects of jobs whose record did not change', () => {
    const a = { id: 'a', status: 'completed', outputs: [{ id: 'o' }], request: { prompt: 'p' } }
    const b = { id: 'b', status: 'running', message: '采样中', outputs: [] }
    const next = keepUnchanged([a, b], [
      { id: 'a', status: 'completed', outputs: [{ id: 'o' }], request: { prompt: 'p' } },
      { id: 'b', status: 'running', message: '解码中', outputs: [] },
      { id: 'c', status: 'queued' },
    ])
    expect(next[0]).toBe(a)
    expect(next[1]).not.toBe(b)
    expect(next[1].message).toBe('解码中')
    expect(next[2].id).toBe('c')
    expect(keepUnchanged([a], [{ ...a, outputs: [{ id: 'o' }, { id: 'p' }] }])[0]).not.toBe(a)
    expect(keepUnchanged([a], [{ ...a, finished_at: 5 }])[0]).not.toBe(a)
    expect(keepUnchanged([], [a])).toEqual([a])
  })
})
