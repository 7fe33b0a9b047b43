import { afterEach, describe, expect, it, vi } from 'vitest'
import { computed, nextTick, reactive } from 'vue'
import { createStudio, CLAIM_EVENT, NO_DOWNLOAD_SOURCE } from '../../src/studio/workspace.js'
import { createAgentChat } from '../../src/studio/agentChat.js'
import { createMonitor } from '../../src/studio/monitorLoop.js'
import { deferred } from './helpers.js'
import { readinessOf } from '../../src/studio/logic/readiness.js'
import { recordedItem, recordedJob, recordedReply, recordedReport, recordedWorkflow, withChanges } from './recorded.js'

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve()
}

// The back end's snapshot of a fresh studio, with the workflows a case
// needs: the recorded text-to-image one, and two making video under other ids.
const WORKFLOWS = [
  recordedWorkflow(),
  recordedWorkflow({ id: 'lipsync-a', media: ['video'] }),
  recordedWorkflow({ id: 'v1', media: ['video'] }),
]
const snap = (changes = {}) => withChanges(recordedReply('studio.snapshot', 'fresh'), { workflows: WORKFLOWS, ...changes })
const T2I = WORKFLOWS[0].id

function fakeClient(studio = () => Promise.resolve(null), owner = {}) {
  return {
    preview: false,
    studio: vi.fn(studio),
    agent: vi.fn(() => Promise.resolve(null)),
    owner: {
      cloudWorkflows: vi.fn(() => Promise.resolve([])),
      claimableWorkflows: vi.fn(() => Promise.resolve([])),
      setClaimableWorkflows: vi.fn((slugs) => Promise.resolve(slugs)),
      ...owner,
    },
  }
}
const calls = (client, action) => client.studio.mock.calls.filter(([a]) => a === action).map(([, args]) => args)

afterEach(() => vi.useRealTimers())

describe('snapshot reads', () => {
  it('names the job list it holds, keeps it while the backend leaves it out, and keeps unchanged jobs', async () => {
    const a = recordedJob('succeeded', { id: 'a' })
    const b = recordedJob('running', { id: 'b' })
    // The recorded polls: the whole list, nothing new, and what changed since.
    const whole = (jobs, revision) => withChanges(recordedReply('studio.snapshot', 'jobs'), { jobs, jobs_revision: revision })
    const since = (changed, order, revision) =>
      withChanges(recordedReply('studio.snapshot', 'jobs_changed'), { jobs_changed: changed, jobs_order: order, jobs_revision: revision })
    const answers = [
      whole([a, b], 7),
      withChanges(recordedReply('studio.snapshot', 'jobs_unchanged'), { jobs_revision: 7 }),
      whole([{ ...a }, withChanges(b, { status: 'succeeded' })], 8),
      since([recordedJob('queued', { id: 'c' })], ['c', 'b', 'a'], 9),
      since([], ['x', 'a'], 10),
      whole([a], 11),
    ]
    const client = fakeClient((action) => (action === 'snapshot' ? Promise.resolve(answers.shift()) : Promise.resolve(null)))
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    const first = studio.state.snapshot.jobs
    expect(calls(client, 'snapshot')[0]).toBe(undefined)
    await studio.refreshSnapshot()
    expect(calls(client, 'snapshot')[1]).toEqual({ jobs_revision: 7 })
    expect(studio.state.snapshot.jobs).toBe(first)
    await studio.refreshSnapshot()
    const third = studio.state.snapshot.jobs
    expect(third[0]).toBe(first[0])
    expect(third[1]).not.toBe(first[1])
    expect(third[1].status).toBe('succeeded')
    // After a change only the changed jobs come, with the order of all.
    await studio.refreshSnapshot()
    expect(calls(client, 'snapshot')[3]).toEqual({ jobs_revision: 8 })
    const fourth = studio.state.snapshot.jobs
    expect(fourth.map((j) => j.id)).toEqual(['c', 'b', 'a'])
    expect(fourth[2]).toBe(first[0])
    expect(studio.state.snapshot.jobs_changed).toBe(undefined)
    // An order that names a job it never sent: the whole list next time.
    await studio.refreshSnapshot()
    expect(studio.state.snapshot.jobs.map((j) => j.id)).toEqual(['c', 'b', 'a'])
    await studio.refreshSnapshot()
    expect(calls(client, 'snapshot')[5]).toBe(undefined)
    expect(studio.state.snapshot.jobs.map((j) => j.id)).toEqual(['a'])
  })

  it('queues an imported workflow with its overrides only and tells success only with a job', async () => {
    const workflow = recordedWorkflow({ id: 'local-x' })
    // A back end answering without a job, then the recorded job.
    const answers = { queue: [null, recordedReply('studio.queue', 'jobs')] }
    const client = fakeClient((action) => {
      if (action === 'snapshot') return Promise.resolve(snap({ workflows: [workflow] }))
      return Promise.resolve(action in answers ? answers[action].shift() : null)
    })
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    studio.state.selected.images = 'local-x'
    studio.formOf('local-x').overrides = { '2.text': 'a tiny cat' }
    await studio.queue('images')
    expect(studio.state.notice).toBe('')
    await studio.queue('images')
    expect(studio.state.notice).toBe('已提交生成任务')
    expect(calls(client, 'queue')).toEqual([
      { id: 'local-x', inputs: { overrides: { '2.text': 'a tiny cat' } } },
      { id: 'local-x', inputs: { overrides: { '2.text': 'a tiny cat' } } },
    ])
    studio.formOf('local-x').overrides = { '2.text': '' }
    await studio.queue('images')
    expect(studio.state.error).toBe('请输入提示词')
    expect(calls(client, 'queue').length).toBe(2)
  })

  it('runs one read at a time and falls back to each page first workflow', async () => {
    const read = deferred()
    const client = fakeClient((a) => (a === 'snapshot' ? read.promise : Promise.resolve(null)))
    const studio = createStudio({ client, win: null })
    studio.refreshSnapshot()
    studio.refreshSnapshot()
    expect(calls(client, 'snapshot').length).toBe(1)
    read.resolve(snap())
    await flush()
    expect(studio.state.selected).toEqual({ workflows: T2I, images: T2I, video: 'lipsync-a', audio: '' })
  })

  it('keeps a local API change and a chat-model start made while a read was out', async () => {
    let read = deferred()
    const client = fakeClient((a) => {
      if (a === 'snapshot') return read.promise
      if (a === 'local_api_configure') return Promise.resolve(withChanges(recordedReply('studio.local_api_configure', 'fresh'), { enabled: true, keyPreview: 'sk-local-••••new1' }))
      if (a === 'start_llama') return Promise.resolve(recordedReply('studio.start_llama', 'session'))
      return Promise.resolve(null)
    })
    const studio = createStudio({ client, win: null })
    studio.refreshSnapshot()
    studio.state.chatModel = 'm'
    await studio.setLocalApi({ enabled: true, port: 18640 })
    await studio.startLlama()
    expect(studio.state.notice).toBe('模型已启动')
    read.resolve(snap())
    await flush()
    expect(studio.state.snapshot.local_api).toMatchObject({ enabled: true, port: 18640, keyPreview: 'sk-local-••••new1' })
    // The start's answer is the engine's information, its context with it.
    expect(studio.state.snapshot.engines.llama.running).toEqual({ info: recordedReply('studio.start_llama', 'session') })
    // A read begun afterwards carries the truth again.
    read = deferred()
    client.studio.mockImplementation((a) => (a === 'snapshot' ? read.promise : Promise.resolve(null)))
    await flush()
    studio.refreshSnapshot()
    read.resolve(snap())
    await flush()
    expect(studio.state.snapshot.local_api.enabled).toBe(false)
  })

  it('a poll that changed nothing leaves what the pages read untouched; a change replaces its part alone', async () => {
    const answers = [recordedReply('studio.snapshot', 'paused'), recordedReply('studio.snapshot', 'paused'), recordedReply('studio.snapshot', 'downloading')]
    const client = fakeClient((a) => Promise.resolve(a === 'snapshot' ? answers.shift() : null))
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    const s = studio.state.snapshot
    const before = { workflows: s.workflows, downloads: s.downloads, engines: s.engines, jobs: s.jobs }
    // What a page draws from the snapshot, counted each time it is worked out again.
    let drawn = 0
    const seen = computed(() => {
      drawn += 1
      const now = studio.state.snapshot
      return [now.workflows, now.downloads, now.engines, now.jobs, now.local_api]
    })
    seen.value
    await studio.refreshSnapshot()
    seen.value
    expect(drawn).toBe(1)
    expect(studio.state.snapshot).toBe(s)
    expect(s.downloads).toBe(before.downloads)
    await studio.refreshSnapshot()
    seen.value
    expect(drawn).toBe(2)
    expect(s.downloads).not.toBe(before.downloads)
    expect(s.downloads).toEqual(recordedReply('studio.snapshot', 'downloading').downloads)
    expect(s.workflows).toBe(before.workflows)
  })

  it('reads on becoming visible and on each tick only while visible', async () => {
    const client = fakeClient((a) => Promise.resolve(a === 'snapshot' ? snap() : null))
    const studio = createStudio({ client, win: null })
    studio.setView('images', false)
    studio.tick()
    await flush()
    expect(calls(client, 'snapshot').length).toBe(0)
    studio.setView('images', true)
    await flush()
    expect(calls(client, 'snapshot').length).toBe(1)
    studio.tick()
    await flush()
    expect(calls(client, 'snapshot').length).toBe(2)
    studio.setView('video', true)
    await flush()
    expect(calls(client, 'snapshot').length).toBe(2)
    studio.unmount()
    studio.tick()
    await flush()
    expect(calls(client, 'snapshot').length).toBe(2)
  })

  it('selects the first job with outputs on the results page', async () => {
    const jobs = [recordedJob('queued'), recordedJob('succeeded')]
    const client = fakeClient((a) => Promise.resolve(a === 'snapshot' ? snap({ jobs }) : null))
    const studio = createStudio({ client, win: null })
    studio.setView('results', true)
    await flush()
    expect(studio.state.selectedJob).toBe(jobs[1].id)
  })
})

describe('actions', () => {
  it('runs an action name once while it is in flight and shows the success text', async () => {
    const queued = deferred()
    const client = fakeClient((a) => (a === 'queue' ? queued.promise : Promise.resolve(snap())))
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    const first = studio.queue('images')
    studio.queue('images')
    expect(studio.isRunning('queue')).toBe(true)
    expect(calls(client, 'queue')).toEqual([{ id: T2I, inputs: { overrides: {} } }])
    const job = recordedReply('studio.queue', 'jobs')
    queued.resolve(job)
    await first
    expect(studio.state.activeJob.images).toBe(job.id)
    expect(studio.isRunning('queue')).toBe(false)
  })

  it('asks before uninstalling a model, naming its file and size; no sends nothing', async () => {
    const model = recordedItem('studio.snapshot', 'migrated', 'models[]')
    const client = fakeClient(() => Promise.resolve(recordedReply('studio.delete_model', 'deleted')))
    const answers = [false, true]
    const asked = []
    const ask = vi.fn(async (message, title, yes) => { asked.push([message, title, yes]); return answers.shift() })
    const studio = createStudio({ client, win: null, ask })
    expect(await studio.uninstallModel(model)).toBe(undefined)
    expect(calls(client, 'delete_model')).toEqual([])
    expect(asked[0][0]).toContain(model.name)
    expect(asked[0][0]).toContain('删除模型文件')
    expect(asked[0][1]).toBe('卸载模型')
    await studio.uninstallModel(model)
    expect(calls(client, 'delete_model')).toEqual([{ id: model.id }])
    expect(studio.state.notice).toBe(`已卸载模型 ${model.name}`)
  })

  it('reads what the worker holds back when its status changes, and refuses a run before sending it', async () => {
    const shellState = reactive({ status: recordedReply('get_agent_status', 'paused') })
    const refusals = [recordedReply('local_work_refusals', 'fresh'), recordedReply('local_work_refusals', 'ready')]
    const client = { ...fakeClient((a) => Promise.resolve(a === 'snapshot' ? snap() : null)), localWork: vi.fn(async () => refusals.shift()) }
    const studio = createStudio({ client, win: null, shell: { state: shellState }, timers: { setInterval: () => 0, clearInterval: () => {} } })
    studio.mount()
    await flush()
    expect(studio.refusal('queue')).toBe('')
    shellState.status = recordedReply('get_agent_status', 'ready')
    await nextTick()
    await flush()
    expect(client.localWork).toHaveBeenCalledTimes(2)
    const held = recordedReply('local_work_refusals', 'ready')
    expect(studio.refusal('stop_engine', { kind: 'comfy' })).toBe(held['stop_engine:comfy'])
    await studio.queue('images')
    expect(calls(client, 'queue')).toEqual([])
    expect(studio.state.error).toBe(held.queue)
    studio.unmount()
  })

  it('shows a failure with the page context for the assistant', async () => {
    const refused = recordedReply('studio.delete_model', 'unknown').error
    const client = fakeClient((a) => (a === 'delete_model' ? Promise.reject(refused) : Promise.resolve(null)))
    const studio = createStudio({ client, win: null })
    studio.setView('models', true)
    await studio.act('delete_model', { id: 'x' }, { success: '已卸载模型 x' })
    expect([studio.state.error, studio.state.errorContext, studio.state.notice]).toEqual([refused, 'AI Studio（模型库）', ''])
  })

  it.each([
    // recorded answer, notice, error
    ['started', '已添加 1 项下载', ''],
    ['none', '', NO_DOWNLOAD_SOURCE],
  ])('tells what a download request added (%s)', async (answer, notice, error) => {
    const reply = recordedReply('studio.workflow_downloads', answer)
    const client = fakeClient((action) => Promise.resolve(action === 'workflow_downloads' ? reply : snap()))
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    await studio.downloadMissing(T2I, ['1.ckpt_name'])
    expect(studio.state.notice).toBe(notice)
    expect(studio.state.error).toBe(error)
  })

  it('names the engines a directory change stops, before and after', async () => {
    const running = recordedReply('studio.snapshot', 'session')
    const roots = recordedReply('studio.migrate', 'migrated')
    for (const [snapshot, answer, asked, notice] of [
      [running, true, 1, '目录已更换，已停止 本地模型（llama.cpp）'],
      [running, false, 1, ''],
      [snap(), true, 0, '目录已更换'],
    ]) {
      const client = fakeClient((action) => Promise.resolve(action === 'snapshot' ? snapshot : roots))
      client.openDialog = vi.fn(() => Promise.resolve('/d/models'))
      const ask = vi.fn(() => Promise.resolve(answer))
      const studio = createStudio({ client, win: null, ask })
      await studio.migrateRoot('models')
      expect(ask).toHaveBeenCalledTimes(asked)
      if (asked) expect(ask.mock.calls[0][0]).toContain('本地模型（llama.cpp）')
      expect(calls(client, 'migrate').length).toBe(answer ? 1 : 0)
      expect(studio.state.notice).toBe(notice)
    }
  })

  it('runs grouped steps under the name of the first', async () => {
    const client = fakeClient()
    const studio = createStudio({ client, win: null })
    const run = studio.group('prepare', [['prepare', { id: 'llama' }], ['start_llama', { id: 'm' }]])
    expect(studio.isRunning('group-prepare')).toBe(true)
    await run
    expect(client.studio.mock.calls.map(([a]) => a).slice(-3)).toEqual(['prepare', 'start_llama', 'snapshot'])
  })

  it('says only that the built-in model is being prepared, and takes that back once its download fails', async () => {
    const failed = recordedReply('studio.snapshot', 'download_failed').downloads[0]
    const running = withChanges(recordedReply('studio.snapshot', 'downloading').downloads[0], { id: 'sdxs' })
    const answers = [snap({ downloads: [running] }), snap({ downloads: [withChanges(failed, { id: 'sdxs' })] })]
    const client = fakeClient((action) =>
      action === 'snapshot' ? Promise.resolve(answers.shift()) : Promise.resolve(recordedReply('studio.prepare', 'paused')))
    const studio = createStudio({ client, win: null })
    await studio.prepareBuiltin()
    await flush()
    expect(calls(client, 'prepare')).toEqual([{ id: 'sdxs' }])
    expect(studio.state.notice).toMatch(/^已开始/)
    await studio.refreshSnapshot()
    expect(studio.state.notice).toBe('')
  })

  it('imports and exports through the native dialogs, and a cancelled dialog sends nothing', async () => {
    const client = fakeClient()
    client.openDialog = vi.fn().mockResolvedValueOnce(null).mockResolvedValueOnce('/w/flow.zip')
    client.saveDialog = vi.fn(() => Promise.resolve('/out/a.webm'))
    const studio = createStudio({ client, win: null })
    await studio.importWorkflow()
    expect(calls(client, 'import_workflow')).toEqual([])
    await studio.importWorkflow()
    expect(calls(client, 'import_workflow')).toEqual([{ path: '/w/flow.zip' }])
    await studio.exportAsset({ id: 'o1', name: 'clip.webm' })
    expect(client.saveDialog.mock.calls[0][0].filters).toEqual([{ name: 'webm', extensions: ['webm'] }])
    expect(calls(client, 'export_asset')).toEqual([{ id: 'o1', path: '/out/a.webm' }])
  })

  const PIN_REFUSAL = recordedReply('studio.import_workflow', 'pin_conflict').error

  it('asks the owner, naming the workflow on the old digest, before an import replaces a model pin', async () => {
    for (const answer of [false, true]) {
      const client = fakeClient((a, args) =>
        a === 'import_workflow' && !args.replace_model_pins ? Promise.reject(PIN_REFUSAL) : Promise.resolve(recordedReply('studio.import_workflow', 'imported')))
      client.openDialog = vi.fn(() => Promise.resolve('/w/flow.zip'))
      const ask = vi.fn(() => Promise.resolve(answer))
      const studio = createStudio({ client, win: null, ask })
      await studio.importWorkflow()
      expect(ask).toHaveBeenCalledTimes(1)
      expect(ask.mock.calls[0][0]).toContain('「旧流程」')
      expect(ask.mock.calls[0][0]).toContain('checkpoints/m.safetensors')
      expect(calls(client, 'import_workflow')).toEqual(
        answer ? [{ path: '/w/flow.zip' }, { path: '/w/flow.zip', replace_model_pins: true }] : [{ path: '/w/flow.zip' }])
      expect([studio.state.error, studio.state.notice]).toEqual(['', answer ? '工作流已导入' : ''])
    }
  })

  it('asks the same before a platform install replaces a model pin, and other failures are shown as they are', async () => {
    const install = vi.fn(({ replaceModelPins }) => (replaceModelPins ? Promise.resolve(recordedReply('install_cloud_workflow', 'bound')) : Promise.reject(PIN_REFUSAL)))
    const client = fakeClient(() => Promise.resolve(null), { installCloudWorkflow: install })
    const ask = vi.fn(() => Promise.resolve(true))
    const studio = createStudio({ client, win: null, ask })
    await studio.installPlatformWorkflow(5, [])
    expect(install.mock.calls.map(([a]) => a.replaceModelPins)).toEqual([false, true])
    expect(studio.state.notice).toBe('工作流已开始安装')

    // The code decides, whatever the text reads.
    const worded = withChanges(PIN_REFUSAL, { message: '模型已变化' })
    install.mockImplementation(({ replaceModelPins }) => (replaceModelPins ? Promise.resolve(recordedReply('install_cloud_workflow', 'bound')) : Promise.reject(worded)))
    await studio.installPlatformWorkflow(5, [])
    expect(ask).toHaveBeenCalledTimes(2)
    expect(ask.mock.calls[1][0]).toContain('「旧流程」')

    const missing = recordedReply('install_cloud_workflow', 'missing').error
    install.mockImplementation(() => Promise.reject(missing))
    await studio.installPlatformWorkflow(5, [])
    expect(ask).toHaveBeenCalledTimes(2)
    expect(studio.state.error).toBe(missing)
  })
})

describe('workflow readiness and platform workflows', () => {
  it('checks every workflow but lip-sync ones, pausing between them, at most every 20 s', async () => {
    let t = 0
    const sleep = vi.fn(() => Promise.resolve())
    const client = fakeClient((a, args) => {
      if (a === 'snapshot') return Promise.resolve(snap())
      if (a === 'workflow_dependencies') return Promise.resolve(recordedReport(args.id === 'v1' ? 'jobs' : 'downloaded'))
      return Promise.resolve(null)
    })
    const studio = createStudio({ client, win: null, now: () => t, sleep })
    await studio.checkReadiness()
    expect(calls(client, 'workflow_dependencies')).toEqual([])
    await studio.refreshSnapshot()
    await studio.checkReadiness()
    expect(calls(client, 'workflow_dependencies').map((a) => a.id)).toEqual([T2I, 'v1'])
    expect(sleep).toHaveBeenCalledWith(16)
    expect(studio.readiness('v1')).toMatchObject({ modelsReady: false, missingModels: 1, missingKeys: ['1.ckpt_name'] })
    t = 19999
    await studio.checkReadiness()
    expect(calls(client, 'workflow_dependencies').length).toBe(2)
    await studio.checkReadiness({ force: true })
    expect(calls(client, 'workflow_dependencies').length).toBe(4)
  })

  it('checks again at once when a download the page watched is done', async () => {
    const running = recordedItem('studio.snapshot', 'downloading', 'downloads[]', (d) => d.status === 'running')
    let downloads = [running]
    const client = fakeClient((a) => {
      if (a === 'snapshot') return Promise.resolve(snap({ downloads }))
      if (a === 'workflow_dependencies') return Promise.resolve(recordedReport('downloaded'))
      return Promise.resolve(null)
    })
    const studio = createStudio({ client, win: null, now: () => 0, sleep: () => Promise.resolve() })
    studio.setView('workflows', true)
    await flush()
    await flush()
    const first = calls(client, 'workflow_dependencies').length
    expect(first).toBe(2)
    // Within the 20 s: a poll that still shows it running checks nothing.
    await studio.refreshSnapshot()
    await flush()
    expect(calls(client, 'workflow_dependencies').length).toBe(first)
    downloads = [withChanges(running, { status: 'done' })]
    await studio.refreshSnapshot()
    await flush()
    expect(calls(client, 'workflow_dependencies').length).toBe(first + 2)
  })

  it('caches the platform list for 20 s and names the failure', async () => {
    let t = 0
    const client = fakeClient()
    const studio = createStudio({ client, win: null, now: () => t })
    await studio.readPlatformWorkflows()
    t = 10000
    await studio.readPlatformWorkflows()
    expect(client.owner.cloudWorkflows).toHaveBeenCalledTimes(1)
    client.owner.cloudWorkflows.mockRejectedValueOnce(new Error('x'))
    await studio.readPlatformWorkflows({ force: true })
    expect(studio.state.platformError).toBe('获取租户云端工作流失败，请确认设备已绑定租户。')
  })
})

describe('claim switches', () => {
  const ready = readinessOf(recordedReport('downloaded'))
  // The recorded catalogue's installed item under three slugs; installed
  // means the catalogue names the local workflow of its install.
  const item = (slug, name, installed) =>
    recordedItem('list_cloud_workflows', 'installed', '[]', (w) => w.installed_workflow_id, { slug, name, installed_workflow_id: installed })
  function setup() {
    const win = new EventTarget()
    const client = fakeClient()
    const studio = createStudio({ client, win })
    studio.state.platformWorkflows = [item('a', 'A', 'local-aa'), item('b', 'B', 'local-bb'), item('c', 'C', null)]
    studio.state.snapshot.workflows = [recordedWorkflow({ id: 'local-aa' }), recordedWorkflow({ id: 'local-bb' })]
    studio.state.readiness.c = ready
    studio.state.readiness['local-aa'] = ready
    studio.state.readiness['local-bb'] = readinessOf(recordedReport('jobs'))
    return { win, client, studio }
  }

  it('warns and sends nothing for a workflow that is not ready', async () => {
    const { client, studio } = setup()
    for (const unready of [studio.state.platformWorkflows[1], studio.state.platformWorkflows[2]]) {
      studio.clearNotices()
      await studio.setClaim(unready, true)
      expect(studio.state.error).toBe('请先安装该工作流并补齐全部模型与节点后再开启抢单')
    }
    expect(client.owner.setClaimableWorkflows).not.toHaveBeenCalled()
  })

  it('saves the whole list, announces it and keeps a second grid in step', async () => {
    const { win, client, studio } = setup()
    const other = createStudio({ client: fakeClient(), win })
    other.mount()
    const seen = []
    win.addEventListener(CLAIM_EVENT, (e) => seen.push(e.detail))
    await studio.setClaim(studio.state.platformWorkflows[0], true)
    expect(client.owner.setClaimableWorkflows).toHaveBeenCalledWith(['a'])
    expect(studio.state.notice).toBe('已开启「A」抢单')
    expect(seen).toEqual([['a']])
    expect(other.state.claimable).toEqual(['a'])
    await studio.enableAllReady()
    expect(studio.state.notice).toBe('已批量开启 1 个就绪工作流抢单')
    await studio.disableAll()
    expect(client.owner.setClaimableWorkflows).toHaveBeenLastCalledWith([])
    expect(other.state.claimable).toEqual([])
    client.owner.setClaimableWorkflows.mockRejectedValueOnce('')
    await studio.setClaim(studio.state.platformWorkflows[0], true)
    expect(studio.state.error).toBe('保存抢单开关失败')
    expect(studio.state.claimSaving).toBe(false)
    other.unmount()
  })

  it('a non-list event reads the list again', async () => {
    const win = new EventTarget()
    const client = fakeClient()
    const studio = createStudio({ client, win, timers: { setInterval: () => 0, clearInterval: () => {} } })
    studio.mount()
    await flush()
    client.owner.claimableWorkflows.mockResolvedValueOnce(['z'])
    win.dispatchEvent(new CustomEvent(CLAIM_EVENT, { detail: null }))
    await flush()
    expect(studio.state.claimable).toEqual(['z'])
    studio.unmount()
  })
})

describe('assistant hand-over', () => {
  it('holds form changes per workflow and flushes them at most every 3 s', async () => {
    let t = 0
    const client = fakeClient()
    const studio = createStudio({ client, win: null, now: () => t })
    studio.setView('images', true)
    studio.formOf('w1').prompt = 'one'
    studio.holdSetupInputs('w1')
    await studio.flushSetupInputs()
    expect(client.agent.mock.calls).toEqual([
      ['setup_update_inputs', { workflow: 'w1', inputs: expect.objectContaining({ prompt: 'one' }) }],
      ['setup_auto_trial'],
    ])
    studio.formOf('w1').prompt = 'two'
    studio.holdSetupInputs('w1')
    t = 2999
    await studio.flushSetupInputs()
    expect(client.agent).toHaveBeenCalledTimes(2)
    t = 3000
    await studio.flushSetupInputs()
    expect(client.agent.mock.calls[2][1].inputs.prompt).toBe('two')
    t = 7000
    await studio.flushSetupInputs()
    expect(client.agent).toHaveBeenCalledTimes(4)
  })

  it('a pending prompt closes the dialogs and fills the chat box', () => {
    const shell = { openStudio: vi.fn() }
    const studio = createStudio({ client: fakeClient(), shell, win: null })
    studio.state.dialogs.job = 'j1'
    studio.takePrompt({ id: 1, prompt: '排查' })
    expect(studio.state.chatInput).toBe('排查')
    expect(studio.state.dialogs.job).toBe(null)
    expect(shell.openStudio).toHaveBeenCalledWith('chat')
  })

  it('hands a local workflow to the assistant with node installs', () => {
    const shell = { openStudio: vi.fn() }
    const studio = createStudio({ client: fakeClient(), shell, win: null })
    studio.state.selected.images = 'local-x'
    studio.runThroughAssistant('images')
    expect(studio.state.setup).toMatchObject({ workflow: 'local-x', installNodes: true })
  })
})

describe('assistant chat', () => {
  it('ignores events of other sessions', async () => {
    const client = {
      agent: vi.fn((a) => Promise.resolve(a === 'list' ? recordedReply('studio_agent.list', 'session') : recordedReply('studio_agent.open', 'session'))),
      listen: vi.fn(() => Promise.resolve(() => {})),
    }
    const chat = createAgentChat({ client })
    await chat.mount()
    const session = recordedReply('studio_agent.list', 'session')[0].id
    expect(chat.state.session).toBe(session)
    const start = recordedItem('event.studio-agent-event', 'session', '[]', (e) => e.event.type === 'turn_start')
    chat.onEvent({ payload: withChanges(start, { session: 'another' }) })
    expect(chat.state.view.running).toBe(false)
    chat.onEvent({ payload: start })
    expect(chat.state.view.running).toBe(true)
    await chat.send(' 你好 ')
    expect(client.agent).toHaveBeenLastCalledWith('run', { session, text: '你好', plugins: ['inspector'], mcpServer: null })
  })
  it('starts the first session on the model the page shows', async () => {
    const replies = { list: recordedReply('studio_agent.list', 'fresh'), new: recordedReply('studio_agent.new', 'fresh'),
      open: recordedReply('studio_agent.open', 'session') }
    const client = { agent: vi.fn((a) => Promise.resolve(replies[a] ?? null)), listen: vi.fn(() => Promise.resolve(() => {})) }
    const chat = createAgentChat({ client })
    await chat.mount()
    expect(chat.state.useRemote).toBe(false)
    await chat.send('你好')
    expect(client.agent).toHaveBeenCalledWith('new', { use_remote: false })
  })
})

describe('performance monitor', () => {
  it('keeps one call in flight and schedules from when the call began', async () => {
    vi.useFakeTimers()
    let t = 0
    const answer = deferred()
    const client = { monitor: vi.fn(() => answer.promise) }
    const seen = []
    const monitor = createMonitor({ client, active: () => true, onSamples: (s) => seen.push(s.length), now: () => t })
    monitor.update()
    monitor.update()
    expect(client.monitor).toHaveBeenCalledTimes(1)
    t = 300
    answer.resolve(recordedReply('system_monitor', 'running'))
    await flush()
    expect(seen).toEqual([1])
    vi.advanceTimersByTime(699)
    expect(client.monitor).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1)
    expect(client.monitor).toHaveBeenCalledTimes(2)
    monitor.stop()
  })
})
