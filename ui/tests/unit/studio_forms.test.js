import { describe, expect, it } from 'vitest'
import { JOB_STATUS, defaultRunForm } from '../../src/studio/constants.js'
import { formPlan, formProblem, jobParameters, planInputs } from '../../src/studio/logic/forms.js'
import { jobCancellable, jobFinished, jobPrompt, jobTitle } from '../../src/studio/logic/jobs.js'
import { cleanupBlocked } from '../../src/studio/logic/models.js'
import { jobElapsed, jobMessageDetail, jobShortMessage } from '../../src/studio/logic/progress.js'
import { LIPSYNC_RUN, NOT_RUNNABLE, cardRunBlocker, readinessBlocker, readinessOf, runBlocker } from '../../src/studio/logic/readiness.js'
import { keepUnchanged, withWholeOutputs } from '../../src/studio/logic/snapshots.js'
import { recordedItem, recordedJob, recordedReply, recordedReport, recordedWorkflow, withChanges } from './recorded.js'

// An imported text-to-image graph with two more texts and an input
// picture, as the back end answered its import.
const imported = recordedReply('studio.import_workflow', 'fields')

describe('run forms', () => {
  it('shows each workflow only what its run binds, under readable labels and inputs of its kind', () => {
    const plan = formPlan(imported)
    expect(plan.general).toEqual([])
    // The prompt and the negative prompt first, the rest in the graph's order.
    expect(plan.fields.map((f) => [f.key, f.label, f.control])).toEqual([
      ['2.text', '提示词', 'text'],
      ['3.text', '反向提示词', 'text'],
      ['1.ckpt_name', '模型', 'choice'],
      ['12.text', '文本 · 节点 12', 'text'],
      ['13.text', '文本 · 节点 13', 'text'],
      ['14.image', '图片', 'file'],
      ['4.batch_size', '批量', 'number'],
      ['4.height', '高', 'number'],
      ['4.width', '宽', 'number'],
      ['5.cfg', 'CFG', 'number'],
      ['5.denoise', '重绘强度', 'number'],
      ['5.seed', '种子', 'seed'],
      ['5.steps', '步数', 'number'],
    ])
    expect(formPlan(withChanges(imported, { id: 'sdxs-text' }))).toEqual({
      general: ['prompt', 'negative', 'width', 'height', 'steps', 'seed'], fields: [],
    })
    expect(formPlan(withChanges(imported, { id: 'sdxs-image' })).general).toContain('image')
    const text = imported.fields.find((f) => f.key === '12.text')
    const tela = formPlan(withChanges(imported, { id: 'local-h3', engine: 'tela', fields: [withChanges(text, { key: 'mode', value: 't2v' })] }))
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
    expect(readinessBlocker(readinessOf(recordedReport('downloaded')))).toBe('')
    expect(readinessBlocker(readinessOf(recordedReport('node_missing'))))
      .toBe('这个工作流还缺 1 个模型和 1 个节点包，请先在工作流页补齐')
    expect(readinessBlocker(readinessOf(withChanges(recordedReport('downloaded'), { resources: [], blocker: '需要先安装 ComfyUI' }))))
      .toBe('需要先安装 ComfyUI')
  })

  it('offers a run only where it can work, and says why before the press', () => {
    const comfy = recordedWorkflow()
    const lipsync = recordedReply('studio.snapshot', 'lipsync').workflows[0]
    const ready = readinessOf(recordedReport('downloaded'))
    const lacking = readinessOf(recordedReport('node_missing'))
    // workflow, readiness, the creator's reason, the workflow card's reason
    const cases = [
      [comfy, null, '', ''],
      [comfy, ready, '', ''],
      [comfy, lacking, '这个工作流还缺 1 个模型和 1 个节点包，请先在工作流页补齐', '还缺 1 个模型和 1 个节点包，补齐后即可运行'],
      [withChanges(comfy, { runnable: false }), null, NOT_RUNNABLE, NOT_RUNNABLE],
      [withChanges(comfy, { runnable: false }), ready, NOT_RUNNABLE, NOT_RUNNABLE],
      // The lip-sync workflow is prepared and tried on its card, which offers no run.
      [lipsync, null, LIPSYNC_RUN, ''],
      [null, null, '', ''],
    ]
    for (const [workflow, readiness, creator, card] of cases) {
      expect(runBlocker(workflow, readiness), `${workflow?.id} creator`).toBe(creator)
      expect(cardRunBlocker(workflow, readiness), `${workflow?.id} card`).toBe(card)
    }
  })
})

describe('jobs as the pages show them', () => {
  it('names a job by its workflow and prompt, never by its id', () => {
    const snapshot = recordedReply('studio.snapshot', 'jobs')
    const job = snapshot.jobs.find((j) => j.status === 'succeeded')
    const whole = recordedReply('studio.job', 'jobs')
    // job, the prompt shown
    const cases = [
      [job, 'a green vase'],
      [whole, 'a green vase'],
      // An imported workflow's prompt is the override of its prompt field, else the field's own.
      [withChanges(job, { prompt: '', overrides: { '2.text': ' 一只猫 ', '4.width': 96 } }), '一只猫'],
      [withChanges(job, { prompt: '' }), 'a cat'],
      [withChanges(job, { prompt: undefined, overrides: undefined }), ''],
      [withChanges(job, { workflow: { id: 'gone', name: '已删除' }, prompt: '' }), ''],
    ]
    for (const [j, prompt] of cases) expect(jobPrompt(j, snapshot.workflows)).toBe(prompt)
    expect(jobTitle(job, snapshot.workflows)).toBe('文生图 · a green vase')
    expect(jobTitle(withChanges(job, { prompt: undefined }), snapshot.workflows)).toBe('文生图')
    const lipsync = recordedReply('studio.snapshot', 'lipsync-failed')
    expect(jobTitle(lipsync.jobs[0], lipsync.workflows)).toBe(lipsync.workflows[0].name)
  })

  it('labels every status in Chinese and treats a failed archive as finished', () => {
    for (const status of ['queued', 'preparing', 'submitting', 'running', 'uncertain', 'completed', 'failed', 'archive_failed', 'canceled']) {
      expect(JOB_STATUS[status]?.[0], status).toMatch(/[\u4e00-\u9fff]/)
    }
    const job = (status) => recordedJob('queued', { status })
    expect(jobFinished(job('archive_failed'))).toBe(true)
    expect(jobCancellable(job('archive_failed'))).toBe(false)
    for (const status of ['queued', 'preparing', 'submitting', 'running']) expect(jobCancellable(job(status)), status).toBe(true)
    const fresh = recordedReply('studio.snapshot', 'fresh')
    expect(cleanupBlocked(withChanges(fresh, { jobs: [job('archive_failed')] }))).toBe(false)
    expect(cleanupBlocked(withChanges(fresh, { jobs: [job('submitting')] }))).toBe(true)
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

  it('names the node and the input of a graph ComfyUI refused', () => {
    const refused = (reply) => `工作流校验未通过：${JSON.stringify(reply)}`
    const cases = [
      [refused({
        error: { type: 'prompt_outputs_failed_validation', message: 'Prompt outputs failed validation', details: '', extra_info: {} },
        node_errors: { 1: { errors: [{ type: 'value_smaller_than_min', message: 'Value -5 smaller than min of 1', details: 'width', extra_info: { input_name: 'width', received_value: -5 } }], dependent_outputs: ['2'], class_type: 'EmptyImage' } },
      }), '工作流校验未通过：节点 1（EmptyImage）的输入 width：Value -5 smaller than min of 1'],
      [refused({ error: { type: 'invalid_prompt', message: 'Cannot execute because node NoSuchNodeClass does not exist.', details: "Node ID '#1'", extra_info: {} }, node_errors: {} }),
        '工作流校验未通过：当前环境缺少节点 NoSuchNodeClass'],
      [refused({ error: { type: 'invalid_prompt', message: 'Prompt has no outputs' }, node_errors: {} }), '工作流校验未通过：Prompt has no outputs'],
      ['工作流校验未通过：', '工作流校验未通过：'],
      ['工作流校验未通过：<html>bad gateway</html>', '工作流校验未通过：<html>bad gateway</html>'],
    ]
    for (const [message, shown] of cases) expect(jobShortMessage({ message })).toBe(shown)
  })

  it('keeps ComfyUI\'s whole reply folded in the detail, with each refused input named', () => {
    const node = (cls, input, message) => ({ errors: [{ type: 'x', message, details: input, extra_info: { input_name: input } }], class_type: cls })
    const reply = {
      error: { type: 'prompt_outputs_failed_validation', message: 'Prompt outputs failed validation', details: '', extra_info: {} },
      node_errors: { 4: node('EmptyLatentImage', 'width', 'Value -5 smaller than min of 1'), 6: node('VAEDecode', 'samples', 'Return type mismatch between linked nodes') },
    }
    const refusal = `工作流校验未通过：${JSON.stringify(reply)}`
    expect(jobMessageDetail({ message: refusal })).toEqual({
      short: '工作流校验未通过：节点 4（EmptyLatentImage）的输入 width：Value -5 smaller than min of 1',
      more: ['节点 6（VAEDecode）的输入 samples：Return type mismatch between linked nodes'],
      full: refusal,
      folded: true,
    })
    // A failed run's message list and a plain text show their first lines.
    const failed = `本地执行失败：${JSON.stringify([['execution_error', { node_id: '5', node_type: 'KSampler', exception_message: 'boom' }]])}`
    expect(jobMessageDetail({ message: failed })).toMatchObject({ more: [], folded: false })
    const plain = `第一行\n${'第二行'.repeat(100)}`
    expect(jobMessageDetail({ message: plain })).toEqual({ short: '第一行', more: [], full: plain, folded: false })
    expect(jobMessageDetail({ message: '工作流校验未通过：<html>bad gateway</html>' })).toMatchObject({ full: '', folded: false })
    expect(jobMessageDetail({})).toEqual({ short: '', more: [], full: '', folded: false })
  })

  it('counts elapsed time from the start, or from creation, in either unit', () => {
    // The records keep seconds.
    const running = recordedJob('running', { started_at: 100 })
    expect(jobElapsed(running, 175000)).toBe('1 分 15 秒')
    expect(jobElapsed(recordedJob('queued', { created: 1_700_000_000_000 }), 1_700_000_005_000)).toBe('5 秒')
    // An ended job's start is in its detail only.
    expect(jobElapsed(withChanges(recordedReply('studio.job', 'jobs'), { started_at: 10, finished_at: 12 }), 99_000)).toBe('2 秒')
    expect(jobElapsed(recordedJob('queued', { created: undefined }), 5)).toBe('')
  })

  it('shows what a job ran with: its bound values and its overrides under their labels', () => {
    // The recorded detail of a job, with the request a case needs.
    const detail = recordedReply('studio.job', 'jobs')
    const request = (changes) => withChanges(detail.request, changes)
    const job = withChanges(detail, {
      workflow: imported,
      request: request({ prompt: '', width: 0, height: 0, seed: '', overrides: { '2.text': 'a tiny cat', '4.width': 128, '9.x': 1 } }),
    })
    expect(jobParameters(job, imported)).toEqual([['提示词', 'a tiny cat'], ['宽', '128'], ['9.x', '1']])
    const template = withChanges(detail, {
      workflow: withChanges(detail.workflow, { id: 'sdxs-text' }),
      request: request({ prompt: 'p', width: 512, height: 0, steps: 1, seed: '', ref_images: ['/a.png'] }),
    })
    expect(jobParameters(template, withChanges(imported, { id: 'sdxs-text' }))).toEqual([['提示词', 'p'], ['ref_images', '/a.png'], ['步数', '1'], ['宽', '512']])
    // The checkpoint it ran with, by the library's name for it.
    const model = recordedItem('studio.snapshot', 'migrated', 'models[]')
    const withModel = withChanges(detail, { request: request({ prompt: '', width: 0, height: 0, seed: '', checkpoint: model.id, overrides: {} }) })
    expect(jobParameters(withModel, imported, [model])).toContainEqual(['模型', model.name])
    expect(jobParameters(withModel, imported, [])).toContainEqual(['模型', model.id])
  })

  it('keeps the objects of jobs whose record did not change', () => {
    // As the workspace holds them: with their outputs' ids.
    const [a] = withWholeOutputs([recordedJob('succeeded', { id: 'a' })], recordedReply('studio.snapshot', 'jobs').outputs_folder)
    const b = recordedJob('running', { id: 'b', message: '采样中' })
    const next = keepUnchanged([a, b], [
      structuredClone(a),
      withChanges(b, { message: '解码中' }),
      recordedJob('queued', { id: 'c' }),
    ])
    expect(next[0]).toBe(a)
    expect(next[1]).not.toBe(b)
    expect(next[1].message).toBe('解码中')
    expect(next[2].id).toBe('c')
    expect(keepUnchanged([a], [withChanges(a, { outputs: [...a.outputs, withChanges(a.outputs[0], { id: 'p' })] })])[0]).not.toBe(a)
    expect(keepUnchanged([a], [withChanges(a, { finished_at: 5 })])[0]).not.toBe(a)
    expect(keepUnchanged([], [a])).toEqual([a])
  })
})
