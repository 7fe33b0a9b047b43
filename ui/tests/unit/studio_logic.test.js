import { describe, expect, it } from 'vitest'
import { defaultRunForm } from '../../src/studio/constants.js'
import { applyAgentEvent, emptyAgentView } from '../../src/studio/logic/agent.js'
import { cloudAddress, cloudFormOf, cloudMediaLimits } from '../../src/studio/logic/cloud.js'
import { engineState, llamaContextText } from '../../src/studio/logic/engines.js'
import { formatBytes, formatPercent, formatRate } from '../../src/studio/logic/format.js'
import { rerunArgs } from '../../src/studio/logic/jobs.js'
import { cleanupBlocked, fallbackChatModel, isChatModel, modelRows, roleLabel } from '../../src/studio/logic/models.js'
import { appendSamples, nextMonitorDelay } from '../../src/studio/logic/monitor.js'
import { claimAllowed, installModels, installPlan, platformCard } from '../../src/studio/logic/platform.js'
import { jobProgress, jobStageText } from '../../src/studio/logic/progress.js'
import { readinessOf } from '../../src/studio/logic/readiness.js'
import { unreadableRecords } from '../../src/studio/logic/snapshots.js'
import { localWorkKey } from '../../src/studio/logic/worker.js'
import { fallbackSelection, workflowsOfPage } from '../../src/studio/logic/workflows.js'
import { acceptedArguments, recordedItem, recordedJob, recordedReply, recordedReport, recordedWorkflow, withChanges } from './recorded.js'

describe('run arguments', () => {
  it('re-runs with the old request and the seed the job used', () => {
    const job = recordedReply('studio.job', 'jobs')
    const request = withChanges(job.request, { seed: '' })
    expect(rerunArgs(withChanges(job, { request }))).toEqual({ id: job.workflow.id, inputs: { ...request, seed: job.seed } })
    // The list's view of a job carries its workflow's id and name.
    const listed = recordedJob('succeeded')
    expect(rerunArgs(withChanges(listed, { workflow: { id: 'w2', name: 'W' } }))).toEqual({ id: 'w2', inputs: {} })
  })
})

describe('selection fallbacks', () => {
  // The recorded workflow under other ids and media; "b" names none.
  const workflows = [
    recordedWorkflow({ id: 'a' }), recordedWorkflow({ id: 'v', media: ['video'] }),
    recordedWorkflow({ id: 's', media: ['audio'] }), recordedWorkflow({ id: 'b', media: undefined }),
    recordedWorkflow({ id: 'av', media: ['video', 'audio'] }),
  ]
  it.each([
    ['images', 'b', 'b'], ['images', 'gone', 'a'], ['video', '', 'v'], ['audio', '', 's'], ['audio', 'av', 'av'],
    ['images', 'av', 'a'], ['workflows', 'gone', 'a'],
  ])('page %s keeps %s or falls back to %s', (page, selected, expected) => {
    expect(fallbackSelection(selected, workflowsOfPage(workflows, page))).toBe(expected)
  })
  it('falls back to none when the page has no workflow of its kind', () => {
    expect(fallbackSelection('x', workflowsOfPage([recordedWorkflow()], 'audio'))).toBe('')
  })
  it('chooses the running chat model, else the first one', () => {
    // The recorded chat model under two ids, and the recorded checkpoint.
    const gguf = recordedItem('studio.snapshot', 'session', 'models[]')
    const models = [withChanges(gguf, { id: 'm1', sha: '1'.repeat(64) }), withChanges(gguf, { id: 'm2', sha: '2'.repeat(64) }),
      recordedItem('studio.snapshot', 'migrated', 'models[]', () => true, { id: 'ck' })]
    const engines = recordedReply('studio.snapshot', 'session').engines
    const serving = (modelId) => withChanges(engines, {
      llama: withChanges(engines.llama, { running: withChanges(engines.llama.running, { info: withChanges(engines.llama.running.info, { model_id: modelId }) }) }),
    })
    expect(fallbackChatModel('', models, serving(`gguf-${'2'.repeat(16)}`))).toBe('m2')
    expect(fallbackChatModel('', models, recordedReply('studio.snapshot', 'fresh').engines)).toBe('m1')
    expect(fallbackChatModel('ck', models, {})).toBe('m1')
    expect(fallbackChatModel('m2', models, {})).toBe('m2')
  })
})

describe('model rows', () => {
  it('lists the library, then catalogue entries it lacks', () => {
    const catalogue = recordedReply('studio.snapshot', 'fresh').catalog
    const gguf = recordedItem('studio.snapshot', 'session', 'models[]')
    const rows = modelRows([gguf], catalogue)
    expect(rows.map((r) => [r.id, r.installed, Boolean(r.recommended)])).toEqual([[gguf.id, true, false], ['sdxs', false, true], ['qwen-small', false, true]])
    expect(isChatModel(rows[0])).toBe(true)
    expect(isChatModel(recordedItem('studio.snapshot', 'migrated', 'models[]'))).toBe(false)
    // Catalogue entries name their file and title; the library entry with the same file stands for it.
    const checkpoint = recordedItem('studio.snapshot', 'migrated', 'models[]', () => true, { id: 'm', name: 'sdxs_512.safetensors' })
    const merged = modelRows([checkpoint], catalogue)
    expect(merged.map((r) => [r.id, r.name, r.installed])).toEqual([['m', 'sdxs_512.safetensors', true], ['qwen-small', 'qwen2.5-0.5b-instruct-q4_k_m.gguf', false]])
    expect(isChatModel(merged[1])).toBe(true)
  })
  it('reads engine states with runtime and process objects', () => {
    const engines = recordedReply('studio.snapshot', 'jobs').engines
    expect(engineState(engines, 'comfy')).toMatchObject({ installed: true, running: true, version: '0.3.99' })
    const starting = withChanges(engines, { tela: withChanges(engines.tela, { starting: true }) })
    expect(engineState(starting, 'tela')).toMatchObject({ installed: false, running: false, starting: true })
    expect(engineState(engines, 'llama')).toMatchObject({ installed: false, running: false, version: '', versions: [] })
    expect(engineState(recordedReply('studio.snapshot', 'session').engines, 'llama')).toMatchObject({ installed: true, running: true, version: 'b9780' })
  })
  it('says the context the engine runs with, also where the model caps the choice', () => {
    const capped = engineState(recordedReply('studio.snapshot', 'capped').engines, 'llama')
    expect(capped).toMatchObject({ running: true, context: 2048, trainedContext: 2048 })
    expect(llamaContextText(capped, 4096)).toBe(' · 上下文 2048（所选 4096 超出模型支持的上下文）')
    expect(llamaContextText(capped, 2048)).toBe(' · 上下文 2048')
    const started = engineState({ llama: { running: { info: recordedReply('studio.start_llama', 'capped') } } }, 'llama')
    expect(llamaContextText(started, 4096)).toBe(' · 上下文 2048（所选 4096 超出模型支持的上下文）')
    expect(llamaContextText(engineState({}, 'llama'), 4096)).toBe('')
  })
})

describe('model types', () => {
  it('names the library\'s folders in the owner\'s words', () => {
    // Every role the back end takes on import, and one it might add.
    const roles = acceptedArguments().arguments['studio.import_model'].role
    const named = roles.map(roleLabel)
    expect(named.filter((label, i) => label === roles[i])).toEqual([])
    expect(roleLabel('checkpoints')).toBe('主模型')
    expect(roleLabel('gguf')).toBe('对话模型')
    expect(roleLabel('new_folder')).toBe('new_folder')
    expect(roleLabel(undefined)).toBe('—')
  })
})

describe('local work the worker holds back', () => {
  it('finds each button\'s recorded refusal by its action and argument', () => {
    const sharing = recordedReply('local_work_refusals', 'ready')
    expect(sharing[localWorkKey('queue')]).toBe('当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。')
    expect(sharing[localWorkKey('stop_engine', { kind: 'comfy' })]).toBe('当前已开启自动接单，请先在「工作台」点击「暂停接单」后再停止 ComfyUI。')
    expect(sharing[localWorkKey('prepare', { id: 'comfy-install' })]).toMatch(/后再安装 ComfyUI。$/)
    expect(sharing[localWorkKey('migrate', { role: 'runtimes' })]).toMatch(/后再更换运行环境目录。$/)
    expect(sharing[localWorkKey('stop_engine', { kind: 'llama' })]).toBe(undefined)
    expect(sharing[localWorkKey('migrate', { role: 'models' })]).toBe(undefined)
    expect(recordedReply('local_work_refusals', 'busy')[localWorkKey('start_comfy')]).toMatch(/^当前有平台接单任务正在执行/)
    expect(recordedReply('local_work_refusals', 'fresh')).toEqual({})
  })
})

describe('readiness and claim switches', () => {
  it('records what is missing', () => {
    // The recorded resources (one ready, one to download, one missing) and
    // packs (one to install, one installed), under keys of their own.
    const resource = (state, key) => withChanges(recordedReport(state).resources[0], { key })
    const pack = recordedReport('node_missing').node_packs[0]
    const download = resource('downloading', 'b')
    const r = readinessOf(withChanges(recordedReport('node_missing'), {
      resources: [resource('downloaded', 'a'), download, resource('jobs', 'c')],
      node_packs: [withChanges(pack, { name: 'n', status: 'installed' }), pack],
    }))
    expect(r).toMatchObject({
      done: true, modelsReady: false, nodesReady: false, missingModels: 2, missingNodes: 1, downloadIds: [download.download_id], missingKeys: ['b', 'c'],
    })
    expect(readinessOf(withChanges(recordedReport('downloaded'), { resources: [], blocker: '需要 Python' })))
      .toMatchObject({ modelsReady: true, nodesReady: false, blocker: '需要 Python' })
    expect(readinessOf(null)).toMatchObject({ modelsReady: true, nodesReady: true })
  })
  it.each([
    ['installed and ready', { platform: true, installed: true }, { ready: true }, true],
    ['not installed', { platform: true, installed: false }, { ready: true }, false],
    ['not ready', { platform: true, installed: true }, { ready: false }, false],
    ['never checked', { platform: true, installed: true }, null, false],
    ['local', { platform: false, installed: true }, { ready: true }, false],
  ])('claim allowed: %s', (_name, workflow, readiness, expected) => {
    expect(claimAllowed(workflow, readiness)).toBe(expected)
  })
  it('plans an install from what the catalogue matched', () => {
    // The recorded catalogue's installed item, its one model matched three ways.
    const recordedItemOf = recordedItem('list_cloud_workflows', 'installed', '[]', (w) => w.installed_workflow_id)
    const model = recordedItemOf.models[0]
    const plan = installPlan(withChanges(recordedItemOf, { models: [
      withChanges(model, { expected_name: 'other.safetensors', local_ready: true, matched_by: 'sha256' }),
      withChanges(model, { expected_name: 'named.safetensors', local_ready: true, matched_by: 'name' }),
      withChanges(model, { expected_name: 'new.safetensors' }),
    ] }))
    expect(plan.map((m) => m.reuse)).toEqual(['sha256', 'name', null])
    // What the install is sent: each model as listed, without the match.
    const { local_ready: _ready, matched_by: _by, ...listed } = model
    expect(installModels(plan)).toEqual(['other', 'named', 'new'].map((n) => ({ ...listed, expected_name: `${n}.safetensors` })))
    const item = withChanges(recordedItemOf, { slug: 'a', installed_workflow_id: 'local-1', update_available: true })
    expect(platformCard(item, [recordedWorkflow({ id: 'local-1', media: ['video'] })])).toMatchObject({
      platform: true, installed: true, localId: 'local-1', updateAvailable: true, media: ['video'],
    })
    // A slug that happens to equal a local id is no install; nor is a record whose workflow is gone.
    expect(platformCard(withChanges(item, { installed_workflow_id: null }), [recordedWorkflow({ id: 'a' })]).installed).toBe(false)
    expect(platformCard(item, [recordedWorkflow({ id: 'local-2' })])).toMatchObject({ installed: false, updateAvailable: false })
  })
  it('refuses model clean-up while a job or a download is still open', () => {
    const paused = recordedReply('studio.snapshot', 'paused')
    expect(cleanupBlocked(paused)).toBe(false)
    expect(cleanupBlocked(withChanges(paused, { jobs: [recordedJob('succeeded')] }))).toBe(false)
    expect(cleanupBlocked(recordedReply('studio.snapshot', 'jobs'))).toBe(true)
    expect(cleanupBlocked(recordedReply('studio.snapshot', 'downloading'))).toBe(true)
  })
})

describe('cloud', () => {
  it('fills the form from defaults and schema, without the fields the cloud fills', () => {
    // The recorded model's defaults name `model`, which the cloud fills itself.
    const model = recordedItem('cloud_studio_models', 'cloud_form', 'items[]')
    expect(cloudFormOf(model)).toEqual({ resolution: '720p', duration: 8, ratio: '16:9' })
    expect(cloudFormOf(withChanges(model, { schema: [{ key: 'channel', default: 'c' }, { key: 'free' }] }))).toEqual({ resolution: '720p' })
    expect(cloudMediaLimits(model)).toEqual({ image: 1, video: 0, audio: 2 })
    expect(cloudMediaLimits(recordedItem('cloud_studio_models', 'cloud', 'items[]'))).toEqual({ image: 9, video: 5, audio: 5 })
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
  it('counts the finished nodes and the running one\'s steps, so the figure never falls back', () => {
    // A sampler near its end, the next node, the last node done.
    const reports = [
      { current: 0, total: 0, completed_nodes: 0, total_nodes: 4 },
      { current: 9, total: 10, completed_nodes: 0, total_nodes: 4 },
      { current: 0, total: 0, completed_nodes: 1, total_nodes: 4 },
      { current: 3, total: 4, completed_nodes: 2, total_nodes: 4 },
      { current: 0, total: 0, completed_nodes: 4, total_nodes: 4 },
    ]
    expect(reports.map((progress) => jobProgress({ status: 'running', progress }))).toEqual([0, 22, 25, 68, 100])
    // Being cancelled, it will not reach the end: no figure.
    expect(jobProgress({ status: 'running', cancel_requested: true, progress: reports[3] })).toBe(null)
    const cancelling = recordedJob('running', { message: '正在确认取消', progress: reports[3] })
    expect(jobProgress(cancelling)).toBe(null)
    expect(jobStageText(cancelling)).toBe('正在确认取消：ComfyUI 完成当前节点后停止')
  })
})

describe('performance monitor window', () => {
  it('waits at least 200 ms and aims at one call a second', () => {
    expect([0, 300, 800, 1500].map(nextMonitorDelay)).toEqual([1000, 700, 200, 200])
  })
  it('appends only newer samples and keeps a minute before the newest', () => {
    let list = []
    const sample = recordedReply('system_monitor', 'running')
    for (const t of [1000, 30000, 20000, 61000, 61000, 95000]) list = appendSamples(list, withChanges(sample, { timestamp_ms: t }))
    expect(list.map((s) => s.timestamp_ms)).toEqual([61000, 95000])
  })
})

describe('assistant events', () => {
  it('streams, marks running, shows steps and appends each id once', () => {
    // The recorded turn's events; the streamed pieces, pushed live only,
    // from a turn that streamed reasoning and text after a retry.
    const turn = recordedReply('event.studio-agent-event', 'session').map((p) => p.event)
    const streamed = recordedReply('event.studio-agent-event', 'streamed').map((p) => p.event)
    const first = (type) => turn.find((e) => e.type === type)
    const pieces = (type) => streamed.filter((e) => e.type === type)
    const view = emptyAgentView()
    const events = [first('turn_start'), ...pieces('reasoning_delta'), ...pieces('delta'), withChanges(first('step'), { number: 2 })]
    for (const e of events) applyAgentEvent(view, e)
    expect(view).toMatchObject({ running: true, streaming: '你好', reasoning: '先看问题', status: '正在执行第 2 步' })
    const answer = first('assistant')
    applyAgentEvent(view, answer)
    expect([view.streaming, view.reasoning]).toEqual(['', ''])
    const [retry] = pieces('retry')
    applyAgentEvent(view, retry)
    expect(view.status).toBe(retry.text)
    // An install's end inside a turn leaves the turn running.
    const installEnd = recordedItem('studio_agent.open', 'setup', 'events[]', (e) => e.type === 'install_end', { standalone: false })
    applyAgentEvent(view, installEnd)
    expect(view.running).toBe(true)
    applyAgentEvent(view, withChanges(answer, { text: '重复' }))
    applyAgentEvent(view, first('turn_end'))
    expect(view.running).toBe(false)
    expect(view.transcript.map((e) => e.id)).toEqual([first('turn_start').id, first('step').id, answer.id, installEnd.id, first('turn_end').id])
  })
})

describe('unreadable records', () => {
  it('names each record the back end could not read, the cause after it, and shows the rest', () => {
    const snap = recordedReply('studio.snapshot', 'damaged')
    expect(snap.models.map((m) => m.name)).toEqual(['kept.safetensors'])
    const named = unreadableRecords(snap)
    expect(named.map((r) => `${r.title} ${r.id}`)).toEqual(['无法读取的工作流 local-damaged', '无法读取的模型 checkpoints:damaged'])
    for (const r of named) expect(r.error).toMatch(/EOF while parsing/)
    expect(unreadableRecords(recordedReply('studio.snapshot', 'fresh'))).toEqual([])
    const broken = withChanges(recordedReply('studio.snapshot', 'fresh'), { job_errors: [{ id: 'j1', error: 'EOF' }] })
    expect(unreadableRecords(broken)).toEqual([{ key: 'job:j1', title: '无法读取的任务', id: 'j1', error: 'EOF' }])
  })
})
