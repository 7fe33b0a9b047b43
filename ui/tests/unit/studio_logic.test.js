import { describe, expect, it } from 'vitest'
import { defaultRunForm } from '../../src/studio/constants.js'
import {
  appendSamples, applyAgentEvent, claimAllowed, cleanupBlocked, cloudAddress, cloudFormOf, cloudMediaLimits,
  emptyAgentView, fallbackChatModel, fallbackSelection, formatBytes, formatPercent, formatRate, jobProgress,
  engineState, installModels, installPlan, isChatModel, modelRows, platformCard, nextMonitorDelay, readinessOf, rerunArgs, workflowsOfPage,
} from '../../src/studio/logic.js'

describe('run arguments', () => {
  it('re-runs with the old request and the seed the job used', () => {
    const job = { workflow: 'w', seed: 991, request: { prompt: 'p', seed: '' } }
    expect(rerunArgs(job)).toEqual({ id: 'w', inputs: { prompt: 'p', seed: 991 } })
    // The job view carries a copy of its workflow.
    expect(rerunArgs({ workflow: { id: 'w2', name: 'W' }, seed: '5', request: {} })).toEqual({ id: 'w2', inputs: { seed: '5' } })
  })
})

describe('selection fallbacks', () => {
  const workflows = [
    { id: 'a', media: ['image'] }, { id: 'v', canvas: { media: ['video'] } }, { id: 's', kind: 'audio' }, { id: 'b' },
    { id: 'av', media: ['video', 'audio'] },
  ]
  it.each([
    ['images', 'b', 'b'], ['images', 'gone', 'a'], ['video', '', 'v'], ['audio', '', 's'], ['audio', 'av', 'av'],
    ['images', 'av', 'a'], ['workflows', 'gone', 'a'],
  ])('page %s keeps %s or falls back to %s', (page, selected, expected) => {
    expect(fallbackSelection(selected, workflowsOfPage(workflows, page))).toBe(expected)
  })
  it('falls back to none when the page has no workflow of its kind', () => {
    expect(fallbackSelection('x', workflowsOfPage([{ id: 'a', media: 'image' }], 'audio'))).toBe('')
  })
  it('chooses the running chat model, else the first one', () => {
    const models = [{ id: 'm1', role: 'chat' }, { id: 'm2', name: 'x.gguf' }, { id: 'ck', role: 'checkpoints' }]
    expect(fallbackChatModel('', models, { llama: { running: { info: { model_id: 'm2' } } } })).toBe('m2')
    expect(fallbackChatModel('', models, { llama: { running: null } })).toBe('m1')
    expect(fallbackChatModel('ck', models, {})).toBe('m1')
    expect(fallbackChatModel('m2', models, {})).toBe('m2')
  })
})

describe('model rows', () => {
  it('lists the library, then catalogue entries it lacks', () => {
    const rows = modelRows([{ id: 'a', name: 'a.gguf', bytes: 1 }], [{ id: 'a', name: 'a.gguf' }, { id: 'b', name: 'b.safetensors' }])
    expect(rows.map((r) => [r.id, r.installed, Boolean(r.recommended)])).toEqual([['a', true, false], ['b', false, true]])
    expect(isChatModel(rows[0])).toBe(true)
    expect(isChatModel({ name: 'x', extension: 'safetensors' })).toBe(false)
    // Catalogue entries name their file and title; the library entry with the same file stands for it.
    const catalogue = [{ id: 'sdxs', title: 'SDXS 512', filename: 'sdxs_512.safetensors' }, { id: 'qwen-small', filename: 'q.gguf', role: 'gguf' }]
    const merged = modelRows([{ id: 'm', name: 'sdxs_512.safetensors' }], catalogue)
    expect(merged.map((r) => [r.id, r.name, r.installed])).toEqual([['m', 'sdxs_512.safetensors', true], ['qwen-small', 'q.gguf', false]])
    expect(isChatModel(merged[1])).toBe(true)
  })
  it('reads engine states with runtime and process objects', () => {
    const engines = {
      comfy: { installed: { id: 'c1', version: '0.3.60' }, running: { info: {}, log: '' }, starting: false, versions: [{ id: 'c1' }] },
      tela: { installed: null, running: null, starting: true, versions: [] },
    }
    expect(engineState(engines, 'comfy')).toMatchObject({ installed: true, running: true, version: '0.3.60', versions: [{ id: 'c1' }] })
    expect(engineState(engines, 'tela')).toMatchObject({ installed: false, running: false, starting: true })
    expect(engineState(engines, 'llama')).toMatchObject({ installed: false, running: false, version: '', versions: [] })
  })
})

describe('readiness and claim switches', () => {
  it('records what is missing', () => {
    const r = readinessOf({
      resources: [{ key: 'a', status: 'ready' }, { key: 'b', status: 'missing', download_id: 'd-b' }, { key: 'c', status: 'partial', download_id: null }],
      node_packs: [{ name: 'n', status: 'installed' }, { name: 'm', status: 'missing' }],
      blocker: null,
    })
    expect(r).toMatchObject({
      done: true, modelsReady: false, nodesReady: false, missingModels: 2, missingNodes: 1, downloadIds: ['d-b'], missingKeys: ['b', 'c'],
    })
    expect(readinessOf({ resources: [], node_packs: [], blocker: '需要 Python' })).toMatchObject({ modelsReady: true, nodesReady: false, blocker: '需要 Python' })
    expect(readinessOf(null)).toMatchObject({ modelsReady: true, nodesReady: true })
  })
  it.each([
    ['installed and ready', { platform: true, installed: true }, { ready: true }, true],
    ['not installed', { platform: true, installed: false }, { ready: true }, false],
    ['disabled', { platform: true, installed: true, disabled: true }, { ready: true }, false],
    ['not ready', { platform: true, installed: true }, { ready: false }, false],
    ['never checked', { platform: true, installed: true }, null, false],
    ['local', { platform: false, installed: true }, { ready: true }, false],
  ])('claim allowed: %s', (_name, workflow, readiness, expected) => {
    expect(claimAllowed(workflow, readiness)).toBe(expected)
  })
  it('plans an install from what the catalogue matched', () => {
    const plan = installPlan({ models: [
      { expected_name: 'other.safetensors', local_ready: true, matched_by: 'sha256' },
      { expected_name: 'named.safetensors', local_ready: true, matched_by: 'name' },
      { expected_name: 'new.safetensors', local_ready: false, matched_by: null },
    ] })
    expect(plan.map((m) => m.reuse)).toEqual(['sha256', 'name', null])
    expect(installModels(plan)).toEqual([
      { expected_name: 'other.safetensors' }, { expected_name: 'named.safetensors' }, { expected_name: 'new.safetensors' },
    ])
    const item = { slug: 'a', installed_workflow_id: 'local-1', update_available: true }
    expect(platformCard(item, [{ id: 'local-1', media: ['video'] }])).toMatchObject({
      platform: true, installed: true, localId: 'local-1', updateAvailable: true, media: ['video'],
    })
    // A slug that happens to equal a local id is no install; nor is a record whose workflow is gone.
    expect(platformCard({ slug: 'a', installed_workflow_id: null }, [{ id: 'a' }]).installed).toBe(false)
    expect(platformCard(item, [{ id: 'local-2' }])).toMatchObject({ installed: false, updateAvailable: false })
  })
  it('refuses model clean-up while a job or a download is still open', () => {
    expect(cleanupBlocked({ jobs: [{ status: 'completed' }], downloads: [{ status: 'paused' }] })).toBe(false)
    expect(cleanupBlocked({ jobs: [{ status: 'running' }], downloads: [] })).toBe(true)
    expect(cleanupBlocked({ jobs: [], downloads: [{ status: 'queued' }] })).toBe(true)
  })
})

describe('cloud', () => {
  it('fills the form from defaults and schema, without the fields the cloud fills', () => {
    const model = {
      default_params: { resolution: '720p', api_config: { x: 1 }, model: 'm', duration: 5 },
      schema: [
        { key: 'ratio', options: [{ value: '16:9' }, { value: '1:1' }] },
        { key: 'duration', default: 8 },
        { key: 'style', options: ['a', 'b'] },
        { key: 'channel', default: 'c' },
        { key: 'free' },
      ],
    }
    expect(cloudFormOf(model)).toEqual({ resolution: '720p', duration: 8, ratio: '16:9', style: 'a' })
    expect(cloudMediaLimits({})).toEqual({ image: 9, video: 5, audio: 5 })
    expect(cloudMediaLimits({ limits: { images: 2 } }).image).toBe(2)
  })
  it.each([
    ['https://saved.example.com', 'https://api.other.com', 'https://saved.example.com'],
    ['', 'https://api.other.com', 'https://api.other.com'],
    ['', 'http://127.0.0.1:9000', 'https://api.tessarix.example.com'],
    ['', '', 'https://api.tessarix.example.com'],
  ])('address: stored %s, cloud %s → %s', (stored, cloud, expected) => {
    expect(cloudAddress(stored, cloud)).toBe(expected)
  })
})

describe('formatting', () => {
  it.each([
    [0, '0.0 B'], [1023, '1023.0 B'], [1024, '1.0 KB'], [1536 * 1024, '1.5 MB'], [24 * 1024 ** 3, '24.0 GB'],
    [3 * 1024 ** 4, '3.0 TB'], [5 * 1024 ** 5, '5120.0 TB'], [-1, '—'], [undefined, '—'], [null, '—'],
  ])('bytes %s → %s', (value, text) => {
    expect(formatBytes(value)).toBe(text)
  })
  it('formats percentages and rates', () => {
    expect(formatPercent(12.345)).toBe('12.3%')
    expect(formatPercent(null)).toBe('—')
    expect(formatPercent('x')).toBe('—')
    expect(formatRate(2048)).toBe('2.0 KB/s')
    expect(formatRate(undefined)).toBe('—')
  })
  it('reads a job report and a lip-sync trial for its figure', () => {
    expect(jobProgress({ progress: { current: 12, total: 20 } })).toBe(60)
    expect(jobProgress({ progress: { current: 30, total: 20 } })).toBe(100)
    expect(jobProgress({ lipsync_trial: { steps: { completed: 3, total: 4 } } })).toBe(75)
    // No figure is no figure: neither 0 % for a running job nor 100 % for a failed one.
    for (const status of ['running', 'completed', 'failed']) expect(jobProgress({ progress: null, status })).toBe(null)
  })
})

describe('performance monitor window', () => {
  it('waits at least 200 ms and aims at one call a second', () => {
    expect([0, 300, 800, 1500].map(nextMonitorDelay)).toEqual([1000, 700, 200, 200])
  })
  it('appends only newer samples and keeps a minute before the newest', () => {
    let list = []
    for (const t of [1000, 30000, 20000, 61000, 61000, 95000]) list = appendSamples(list, { timestamp_ms: t })
    expect(list.map((s) => s.timestamp_ms)).toEqual([61000, 95000])
  })
})

describe('assistant events', () => {
  it('streams, marks running, shows steps and appends each id once', () => {
    const view = emptyAgentView()
    const events = [
      { id: 1, type: 'turn_start' },
      { type: 'delta', text: '你' },
      { type: 'delta', text: '好' },
      { type: 'reasoning_delta', text: '想' },
      { type: 'step', number: 2 },
    ]
    for (const e of events) applyAgentEvent(view, e)
    expect(view).toMatchObject({ running: true, streaming: '你好', reasoning: '想', status: '正在执行第 2 步' })
    applyAgentEvent(view, { id: 2, type: 'assistant', text: '你好' })
    expect([view.streaming, view.reasoning]).toEqual(['', ''])
    applyAgentEvent(view, { type: 'retry', text: '正在重试' })
    expect(view.status).toBe('正在重试')
    applyAgentEvent(view, { id: 3, type: 'install_end', standalone: false })
    expect(view.running).toBe(true)
    applyAgentEvent(view, { id: 2, type: 'assistant', text: '重复' })
    applyAgentEvent(view, { id: 4, type: 'turn_end' })
    expect(view.running).toBe(false)
    expect(view.transcript.map((e) => e.id)).toEqual([1, 2, 3, 4])
  })
})
