// The studio workspace's state, its periodic reads and its actions. Kept
// out of the components so the ordering rules can be tested without a
// browser.
import { markRaw, reactive, toRaw, watch } from 'vue'
import { normalizeError } from '../logic/errors.js'
import {
  ACTION_FAILED, CLAIM_NOT_READY, CLAIM_SAVE_FAILED, CLOUD_WORKFLOWS_CACHE_MS, CLOUD_WORKFLOWS_FAILED,
  BUILTIN_MODEL, DEFAULT_CHAT_CONTEXT, GGUF_ROLE, PREPARE_STARTED, READINESS_PASS_MS, READINESS_PAUSE_MS, SETUP_FLUSH_MS, STUDIO_PAGES, TICK_MS, WORKFLOW_PAGES,
  defaultRunForm,
} from './constants.js'
import { failedDownload, transferDone } from './logic/downloads.js'
import { engineState } from './logic/engines.js'
import { formatBytes } from './logic/format.js'
import { formPlan, formProblem, planInputs } from './logic/forms.js'
import { jobHasOutputs, rerunArgs } from './logic/jobs.js'
import { fallbackChatModel } from './logic/models.js'
import { claimAllowed, platformCard, toggleClaim } from './logic/platform.js'
import { NOT_RUNNABLE, readinessBlocker, readinessOf } from './logic/readiness.js'
import { keepUnchanged, mergeJobs, withWholeOutputs } from './logic/snapshots.js'
import { deepCopy } from './logic/values.js'
import { localWorkKey } from './logic/worker.js'
import { fallbackSelection, isLipsync, isLocalWorkflow, workflowsOfPage } from './logic/workflows.js'

export const CLAIM_EVENT = 'tessarix:claimable-changed'
const ENGINE_NAMES = { comfy: 'ComfyUI', llama: '本地模型（llama.cpp）' }
export const NO_DOWNLOAD_SOURCE = '没有添加任何下载：所选模型没有已知的下载来源。请在补齐依赖中填写模型的下载链接，或在模型库导入本地模型文件。'
const emptySnapshot = () => ({
  workflows: [], models: [], jobs: [], downloads: [], engines: {}, local_api: {}, roots: {},
})

export function createStudio({
  client,
  shell = null,
  timers = globalThis,
  now = () => Date.now(),
  win = typeof window !== 'undefined' ? window : null,
  sleep = (ms) => new Promise((r) => timers.setTimeout(r, ms)),
  // Asks the owner a yes-or-no question; true for yes.
  ask = async (message, title, yes = '替换') => {
    const { ElMessageBox } = await import('element-plus')
    return ElMessageBox.confirm(message, title, { confirmButtonText: yes, cancelButtonText: '取消', type: 'warning' })
      .then(() => true, () => false)
  },
}) {
  const state = reactive({
    bridge: !client.preview,
    page: 'overview',
    visible: false,
    clock: now(),
    snapshot: emptySnapshot(),
    snapshotLoaded: false,
    // The number of the last snapshot read shown; one started after a change
    // carries it.
    snapshotRead: 0,
    hardware: null,
    diagnostics: null,
    selected: Object.fromEntries(Object.entries(WORKFLOW_PAGES).map(([p, v]) => [p, v.initial])),
    forms: {},
    activeJob: {},
    selectedJob: '',
    chatModel: '',
    chatContext: DEFAULT_CHAT_CONTEXT,
    chatCpu: false,
    running: {},
    notice: '',
    error: '',
    errorContext: '',
    errorExtra: '',
    platformWorkflows: [],
    platformError: '',
    readiness: {},
    claimable: [],
    claimSaving: false,
    chatInput: '',
    setup: null,
    dialogs: { install: null, download: null, uninstall: null, job: null },
    settingsTab: 'account',
    // While the worker holds the machine, the refusal each local action
    // would get, by `localWorkKey`; empty while the machine is the owner's.
    localWork: {},
  })

  let alive = true
  let snapshotInFlight = false
  let snapshotStarts = 0
  let localApiEpoch = 0
  let llamaEpoch = 0
  let platformReadAt = -Infinity
  let platformInFlight = null
  let readinessAt = -Infinity
  let readinessRunning = false
  let lastFlush = -Infinity
  let lastDownloads = new Map()
  const looked = new Set()
  const held = new Map()
  const cleanups = []

  // Snapshot -----------------------------------------------------------------

  const snapshotsStarted = () => snapshotStarts
  async function refreshSnapshot() {
    if (snapshotInFlight || !alive) return
    snapshotInFlight = true
    const started = ++snapshotStarts
    const apiEpoch = localApiEpoch
    const engineEpoch = llamaEpoch
    try {
      // The job list is sent again only once it changed.
      const known = state.snapshot.jobs_revision
      const next = await client.studio('snapshot', typeof known === 'number' ? { jobs_revision: known } : undefined)
      if (!alive || !next || typeof next !== 'object') return
      const merged = { ...emptySnapshot(), ...next }
      if (Array.isArray(next.jobs)) {
        merged.jobs = keepUnchanged(toRaw(state.snapshot.jobs), withWholeOutputs(next.jobs, next.outputs_folder))
      } else {
        const jobs = next.jobs_revision === known ? state.snapshot.jobs : mergeJobs(state.snapshot.jobs, withWholeOutputs(next.jobs_changed, next.outputs_folder), next.jobs_order)
        merged.jobs = jobs || state.snapshot.jobs
        // A list that cannot be pieced together is asked for whole next time.
        if (!jobs) merged.jobs_revision = undefined
        delete merged.jobs_changed
        delete merged.jobs_order
      }
      // A change made while this read was out is newer than what it carries.
      if (apiEpoch !== localApiEpoch) merged.local_api = state.snapshot.local_api
      if (engineEpoch !== llamaEpoch) {
        merged.engines = { ...merged.engines, llama: { ...(merged.engines?.llama || {}), running: state.snapshot.engines?.llama?.running } }
      }
      applySnapshot(merged)
      state.snapshotRead = started
    } catch {
      // The last snapshot stays until the next tick.
    } finally {
      snapshotInFlight = false
    }
  }

  // Jobs are compared one by one as `keepUnchanged` kept them; the other
  // parts are small.
  function samePart(key, held, next) {
    if (held === next) return true
    if (key === 'jobs') return Array.isArray(held) && Array.isArray(next) && held.length === next.length && held.every((job, i) => job === next[i])
    if (held === null || next === null || typeof held !== 'object' || typeof next !== 'object') return false
    return JSON.stringify(held) === JSON.stringify(next)
  }

  function applySnapshot(snapshot) {
    const finished = (snapshot.downloads || []).some(
      (d) => transferDone(d) && lastDownloads.has(d.id) && !transferDone({ status: lastDownloads.get(d.id) }),
    )
    lastDownloads = new Map((snapshot.downloads || []).map((d) => [d.id, d.status]))
    // Thousands of jobs stay plain objects: the pages read them, never
    // change them, and a poll replaces the list as a whole.
    snapshot.jobs = markRaw(Array.isArray(snapshot.jobs) ? snapshot.jobs : [])
    // Only the parts that changed are replaced: a poll that changed nothing
    // leaves every object the pages read as it was, so nothing is drawn again.
    const held = toRaw(state.snapshot)
    for (const key of Object.keys(held)) if (!(key in snapshot)) delete state.snapshot[key]
    for (const [key, part] of Object.entries(snapshot)) {
      if (!samePart(key, held[key], toRaw(part))) state.snapshot[key] = part
    }
    state.snapshotLoaded = true
    if (state.notice === PREPARE_STARTED && failedDownload(snapshot, BUILTIN_MODEL)) state.notice = ''
    state.chatModel = fallbackChatModel(state.chatModel, snapshot.models, snapshot.engines)
    for (const page of Object.keys(WORKFLOW_PAGES)) {
      state.selected[page] = fallbackSelection(state.selected[page], workflowsOfPage(snapshot.workflows, page))
    }
    if (state.page === 'results' && !state.selectedJob) {
      state.selectedJob = (snapshot.jobs || []).find(jobHasOutputs)?.id || ''
    }
    if (state.page === 'workflows' && state.visible) checkReadiness({ force: finished })
  }

  // Actions ------------------------------------------------------------------

  const pageTitle = () => STUDIO_PAGES[state.page]?.[0] || state.page
  function clearNotices() {
    state.notice = ''
    state.error = ''
  }
  function showError(error, context = `AI Studio（${pageTitle()}）`, extra = '') {
    state.error = normalizeError(error, ACTION_FAILED)
    state.errorContext = context
    state.errorExtra = extra
  }
  const isRunning = (name) => Boolean(state.running[name])

  // Local work the worker holds back is refused before the press: its
  // button is disabled with the back end's own words for that action.
  let localWorkReads = 0
  async function readLocalWork() {
    if (!client.localWork) return
    const read = ++localWorkReads
    try {
      const answer = await client.localWork()
      if (alive && read === localWorkReads) state.localWork = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {}
    } catch {
      // The press still meets the back end's own check.
    }
  }
  const refusal = (action, args) => state.localWork[localWorkKey(action, args)] || ''

  async function run(name, call, { success = '', refresh = true } = {}) {
    if (state.running[name]) return undefined
    state.running[name] = true
    clearNotices()
    try {
      const result = await call()
      if (!alive) return undefined
      const text = typeof success === 'function' ? success(result) : success
      if (text) state.notice = text
      if (refresh) refreshSnapshot()
      return result ?? null
    } catch (error) {
      if (alive) showError(error)
      return undefined
    } finally {
      delete state.running[name]
    }
  }
  const act = (action, args, options) => run(action, () => client.studio(action, args), options)
  const group = (first, steps, options) => run(`group-${first}`, async () => {
    let last = null
    for (const [action, args] of steps) last = await client.studio(action, args)
    return last
  }, options)

  // The run form of a workflow, made on first use.
  function formOf(id) {
    if (!id) return null
    if (!state.forms[id]) state.forms[id] = defaultRunForm()
    return state.forms[id]
  }

  const workflowOf = (id) => (state.snapshot.workflows || []).find((w) => w.id === id) || null

  // The page checks what it can before sending; success is told only with
  // a queued job.
  async function queue(page) {
    const id = state.selected[page]
    const form = formOf(id)
    if (!id || !form || state.running.queue) return undefined
    const plan = formPlan(workflowOf(id))
    const problem = formProblem(plan, form)
    const blocked = problem || refusal('queue') || (workflowOf(id)?.runnable === false ? NOT_RUNNABLE : readinessBlocker(state.readiness[id]))
    if (blocked) {
      clearNotices()
      showError(blocked)
      return undefined
    }
    const job = await run('queue', () => client.studio('queue', { id, inputs: planInputs(plan, form) }), {
      success: (answer) => (answer && answer.id ? '已提交生成任务' : ''),
    })
    if (job && job.id) state.activeJob[page] = job.id
    return job
  }

  // The readiness of one workflow, for the creator pages.
  async function checkOne(id) {
    const workflow = workflowOf(id)
    if (!workflow || isLipsync(workflow)) return
    try {
      const inputs = planInputs(formPlan(workflow), formOf(id))
      const answer = await client.studio('workflow_dependencies', { id, inputs })
      if (alive) state.readiness[id] = readinessOf(answer)
    } catch {
      // The last record stays.
    }
  }

  // The list carries what its rows show; a job's request and workflow copy
  // come with the whole job.
  async function jobDetail(id) {
    try {
      return await client.studio('job', { id })
    } catch (error) {
      if (alive) showError(error)
      return undefined
    }
  }
  const rerun = (job) =>
    run('queue', async () => client.studio('queue', rerunArgs((await client.studio('job', { id: job.id })) || job)), { success: '已按原参数重新提交' })
  const cancel = (id) => act('cancel', { id }, { success: '已请求取消任务' })
  const reconcile = (id) => act('reconcile', { id }, { success: '已核对任务状态' })
  const pause = (id) => act('pause', { id })
  const prepare = (id) => act('prepare', { id })
  // Preparing the built-in model only starts its download: the notice says
  // that much, and goes once that download has failed.
  const prepareBuiltin = () => act('prepare', { id: BUILTIN_MODEL }, { success: PREPARE_STARTED })

  async function setLocalApi({ enabled, port, rotate = false }) {
    const answer = await run('local_api_configure', () => client.studio('local_api_configure', { enabled, port, rotate }), {
      success: rotate ? 'API Key 已重新生成' : '本地 API 服务设置已保存',
    })
    if (answer !== undefined) {
      localApiEpoch += 1
      state.snapshot.local_api = { ...state.snapshot.local_api, enabled, port, ...(answer && typeof answer === 'object' ? answer : {}) }
    }
    return answer
  }

  async function startLlama() {
    const answer = await run('start_llama', () =>
      client.studio('start_llama', { id: state.chatModel, context: state.chatContext, cpu: state.chatCpu }), { success: '模型已启动' })
    if (answer !== undefined) {
      llamaEpoch += 1
      // The answer is the engine's information: the context it runs with.
      const info = answer && typeof answer === 'object' ? answer : {}
      state.snapshot.engines = { ...state.snapshot.engines, llama: { ...(state.snapshot.engines?.llama || {}), running: { info }, model: state.chatModel } }
    }
    return answer
  }
  async function stopEngine(kind) {
    const answer = await act('stop_engine', { kind })
    if (answer !== undefined && kind === 'llama') {
      llamaEpoch += 1
      state.snapshot.engines = { ...state.snapshot.engines, llama: { ...(state.snapshot.engines?.llama || {}), running: false } }
    }
    return answer
  }

  // Dialogs of the desktop layer; a cancelled dialog answers null.
  async function chooseFile(options) {
    try {
      const picked = await client.openDialog(options)
      return picked || null
    } catch (error) {
      showError(error)
      return null
    }
  }
  // A bundle whose model keeps its name under a new digest is refused with
  // this code until the owner agrees that the workflow the refusal names
  // moves to it.
  const MODEL_PIN_CONFLICT = 'model_pin_conflict'
  async function withPinConfirmation(name, send, success) {
    let conflict = null
    const first = await run(name, async () => {
      try {
        return await send(false)
      } catch (error) {
        if (error?.code !== MODEL_PIN_CONFLICT) throw error
        conflict = error
        return null
      }
    }, { success: () => (conflict ? '' : success) })
    if (!conflict) return first
    const { workflow, model } = conflict
    const yes = await ask(
      `新版本的模型 ${model} 校验值已变化，已导入的工作流「${workflow}」依赖旧的模型文件。替换后「${workflow}」将改用新的模型文件，是否继续？`,
      '模型校验值已变化')
    if (!yes) return undefined
    return run(name, () => send(true), { success })
  }

  async function importWorkflow() {
    const path = await chooseFile({ title: '导入工作流', filters: [{ name: '工作流', extensions: ['zip', 'json'] }] })
    if (!path) return undefined
    return withPinConfirmation('import_workflow',
      (replace) => client.studio('import_workflow', replace ? { path, replace_model_pins: true } : { path }), '工作流已导入')
  }
  // A chat model is imported under the library's GGUF role.
  async function importModel(role) {
    const chat = role === GGUF_ROLE
    const path = await chooseFile({
      title: '导入模型', filters: [{ name: chat ? 'GGUF' : 'safetensors', extensions: [chat ? 'gguf' : 'safetensors'] }],
    })
    if (path) return act('import_model', { path, role }, { success: '模型已导入' })
    return undefined
  }
  // Uninstalling deletes the file: asked first, naming what goes.
  async function uninstallModel(model) {
    const size = formatBytes(model?.bytes)
    const sized = size && size !== '—' ? `（${size}）` : ''
    const yes = await ask(`卸载会从本机删除模型文件 ${model.name}${sized}，之后使用需要重新下载或导入。确定卸载吗？`, '卸载模型', '卸载')
    if (!yes) return undefined
    return act('delete_model', { id: model.id }, { success: `已卸载模型 ${model.name}` })
  }
  async function exportAsset(output) {
    const ext = (output?.name || output?.path || '').split('.').pop()
    let path
    try {
      path = await client.saveDialog({ title: '导出作品', defaultPath: output?.name || '', filters: ext ? [{ name: ext, extensions: [ext] }] : [] })
    } catch (error) {
      showError(error)
      return undefined
    }
    if (!path) return undefined
    return act('export_asset', { id: output.id, path }, { success: '作品已导出', refresh: false })
  }
  async function registerRuntime(kind) {
    const path = await chooseFile({ title: '选择运行环境', directory: kind === 'comfy' })
    if (path) return act('runtime', { kind, path }, { success: '运行环境已登记' })
    return undefined
  }
  // The move stops the engines: the owner hears which before and after.
  async function migrateRoot(role) {
    const path = await chooseFile({ title: '更换目录', directory: true })
    if (!path) return undefined
    await refreshSnapshot()
    const stopped = Object.entries(ENGINE_NAMES).filter(([kind]) => engineState(state.snapshot.engines, kind).running).map(([, name]) => name)
    const names = stopped.join('、')
    if (stopped.length && !(await ask(`更换目录需要先停止正在运行的 ${names}，正在进行的对话或生成会中断。是否继续？`, '更换目录', '停止并更换'))) {
      return undefined
    }
    return act('migrate', { role, path }, { success: stopped.length ? `目录已更换，已停止 ${names}` : '目录已更换' })
  }

  // Platform workflows and readiness --------------------------------------------

  async function readPlatformWorkflows({ force = false } = {}) {
    if (!force && now() - platformReadAt < CLOUD_WORKFLOWS_CACHE_MS) return state.platformWorkflows
    if (platformInFlight) return platformInFlight
    platformInFlight = (async () => {
      try {
        const list = await client.owner.cloudWorkflows()
        if (!alive) return state.platformWorkflows
        state.platformWorkflows = Array.isArray(list) ? list : []
        state.platformError = ''
        platformReadAt = now()
      } catch {
        if (alive) state.platformError = CLOUD_WORKFLOWS_FAILED
      } finally {
        platformInFlight = null
      }
      return state.platformWorkflows
    })()
    return platformInFlight
  }

  async function checkReadiness({ force = false } = {}) {
    // Without a snapshot there is nothing to check yet; the first one starts the pass.
    if (!state.snapshotLoaded || readinessRunning || (!force && now() - readinessAt < READINESS_PASS_MS)) return
    readinessRunning = true
    readinessAt = now()
    try {
      for (const workflow of state.snapshot.workflows || []) {
        if (!alive) return
        if (isLipsync(workflow)) continue
        const inputs = deepCopy(held.get(workflow.id)?.inputs || planInputs(formPlan(workflow), state.forms[workflow.id] || defaultRunForm()))
        try {
          const answer = await client.studio('workflow_dependencies', { id: workflow.id, inputs })
          if (alive) state.readiness[workflow.id] = readinessOf(answer)
        } catch {
          // A readiness check that fails leaves the last record.
        }
        await sleep(READINESS_PAUSE_MS)
      }
    } finally {
      readinessRunning = false
    }
  }

  function lookupNodes(id) {
    if (looked.has(id)) return undefined
    looked.add(id)
    return client.studio('workflow_node_lookup', { id }).catch(() => null)
  }

  const readiness = (id) => state.readiness[id] || null
  // The backend answers with the downloads it started; none started is not
  // a success: the chosen models have no source it knows.
  async function downloadMissing(id, keys) {
    const started = await act('workflow_downloads', { id, inputs: planInputs(formPlan(workflowOf(id)), formOf(id)), keys }, {
      success: (list) => (Array.isArray(list) && list.length === 0 ? '' : `已添加 ${Array.isArray(list) ? list.length : keys.length} 项下载`),
    })
    if (Array.isArray(started) && started.length === 0) showError(NO_DOWNLOAD_SOURCE)
    return started
  }

  // Claim switches -----------------------------------------------------------------

  function platformWorkflowOf(slug) {
    return state.platformWorkflows.find((w) => (w.slug || w.id) === slug) || null
  }
  function localIdOf(workflow) {
    return workflow?.slug || workflow?.id
  }

  async function readClaimable() {
    try {
      const list = await client.owner.claimableWorkflows()
      if (alive && Array.isArray(list)) state.claimable = list
    } catch {
      // The switches keep what they show.
    }
  }

  async function writeClaimable(list, success) {
    state.claimSaving = true
    clearNotices()
    try {
      const stored = await client.owner.setClaimableWorkflows(list)
      if (!alive) return
      state.claimable = Array.isArray(stored) ? stored : list
      win?.dispatchEvent(new CustomEvent(CLAIM_EVENT, { detail: [...state.claimable] }))
      state.notice = success
    } catch (error) {
      if (alive) state.error = normalizeError(error, CLAIM_SAVE_FAILED)
      if (alive) state.errorContext = `AI Studio（${pageTitle()}）`
    } finally {
      state.claimSaving = false
    }
  }

  // A platform workflow's readiness is that of the local workflow its
  // install made.
  const platformReadiness = (card) => (card.localId ? readiness(card.localId) : null)

  function setClaim(workflow, on) {
    if (state.claimSaving) return undefined
    const slug = localIdOf(workflow)
    const card = platformCard(workflow, state.snapshot.workflows)
    if (on && !claimAllowed(card, platformReadiness(card))) {
      clearNotices()
      state.error = CLAIM_NOT_READY
      state.errorContext = `AI Studio（${pageTitle()}）`
      return undefined
    }
    const name = workflow.name || slug
    return writeClaimable(toggleClaim(state.claimable, slug, on), on ? `已开启「${name}」抢单` : `已关闭「${name}」抢单`)
  }
  function enableAllReady() {
    if (state.claimSaving) return undefined
    const ready = state.platformWorkflows
      .map((w) => platformCard(w, state.snapshot.workflows))
      .filter((w) => claimAllowed(w, platformReadiness(w)))
      .map(localIdOf)
    const added = ready.filter((s) => !state.claimable.includes(s))
    if (!ready.length) {
      clearNotices()
      state.error = '没有已就绪的工作流可以开启抢单'
      state.errorContext = `AI Studio（${pageTitle()}）`
      return undefined
    }
    return writeClaimable([...state.claimable, ...added], `已批量开启 ${ready.length} 个就绪工作流抢单`)
  }
  const disableAll = () => (state.claimSaving ? undefined : writeClaimable([], '已关闭全部工作流抢单'))

  async function installPlatformWorkflow(workflowId, models) {
    const answer = await withPinConfirmation('install_cloud_workflow',
      (replaceModelPins) => client.owner.installCloudWorkflow({ workflowId, models, replaceModelPins }), '工作流已开始安装')
    if (answer !== undefined) {
      state.dialogs.install = null
      readPlatformWorkflows({ force: true })
    }
    return answer
  }

  // Assistant hand-over ------------------------------------------------------------

  function holdSetupInputs(workflowId) {
    if (!workflowId || !state.visible || !WORKFLOW_PAGES[state.page]) return
    held.set(workflowId, { inputs: deepCopy(state.forms[workflowId] || defaultRunForm()), sent: false })
  }

  async function flushSetupInputs() {
    if (now() - lastFlush < SETUP_FLUSH_MS || !held.size) return
    lastFlush = now()
    let sent = 0
    for (const [workflow, entry] of [...held]) {
      const text = JSON.stringify(entry.inputs)
      try {
        await client.agent('setup_update_inputs', { workflow, inputs: entry.inputs })
        sent += 1
      } catch {
        // Background hand-over: the next change tries again.
      }
      // Dropped once sent unless the form changed meanwhile.
      if (JSON.stringify(held.get(workflow)?.inputs) === text) held.delete(workflow)
    }
    if (sent) client.agent('setup_auto_trial').catch(() => {})
  }

  function runThroughAssistant(page) {
    const workflow = state.selected[page]
    if (!workflow) return
    state.setup = { workflow, inputs: deepCopy(formOf(workflow)), installNodes: isLocalWorkflow(workflow) }
    shell?.openStudio?.('chat')
  }

  // A pending prompt from the shell closes the dialogs and fills the chat box.
  function takePrompt(pending) {
    if (!pending) return
    state.dialogs = { install: null, download: null, uninstall: null, job: null }
    state.chatInput = pending.prompt
    shell?.openStudio?.('chat')
  }

  // Lifecycle ------------------------------------------------------------------------

  function tick() {
    state.clock = now()
    if (state.visible) refreshSnapshot()
    flushSetupInputs()
  }

  function setView(page, visible) {
    const becameVisible = visible && !state.visible
    const pageChanged = page !== state.page
    state.page = page
    state.visible = visible
    // A notice belongs to the page that showed it.
    if (pageChanged) clearNotices()
    if (!alive) return
    if (becameVisible) refreshSnapshot()
    if (visible && page === 'workflows' && (becameVisible || pageChanged)) {
      readPlatformWorkflows()
      checkReadiness()
    }
    if (page === 'results' && !state.selectedJob) {
      state.selectedJob = (state.snapshot.jobs || []).find(jobHasOutputs)?.id || ''
    }
  }

  function mount({ onOpenCloudSettings } = {}) {
    if (win && onOpenCloudSettings) {
      win.addEventListener('open-cloud-settings', onOpenCloudSettings)
      cleanups.push(() => win.removeEventListener('open-cloud-settings', onOpenCloudSettings))
    }
    if (win) {
      const onClaim = (event) => {
        if (Array.isArray(event.detail)) state.claimable = [...event.detail]
        else readClaimable()
      }
      win.addEventListener(CLAIM_EVENT, onClaim)
      cleanups.push(() => win.removeEventListener(CLAIM_EVENT, onClaim))
    }
    readClaimable()
    readLocalWork()
    // The worker's hold changes with its status, which the shell reads.
    if (shell?.state) {
      const holdOf = () => {
        const s = shell.state.status
        return s ? JSON.stringify([s.running, s.sharing, s.state, s.active_attempt?.attempt_id ?? null]) : ''
      }
      cleanups.push(watch(holdOf, () => readLocalWork()))
    }
    // The preview draws from its recorded studio without the desktop's timers.
    refreshSnapshot()
    if (state.page === 'workflows' && state.visible) {
      readPlatformWorkflows()
      checkReadiness()
    }
    client.studio('hardware').then((h) => { if (alive) state.hardware = h }).catch(() => {})
    client.owner?.diagnostics?.(null)?.then?.((d) => { if (alive) state.diagnostics = d })?.catch?.(() => {})
    const timer = timers.setInterval(tick, TICK_MS)
    cleanups.push(() => timers.clearInterval(timer))
  }

  function unmount() {
    alive = false
    for (const fn of cleanups.splice(0)) fn()
  }

  return {
    state, client, shell, ask,
    mount, unmount, tick, setView, refreshSnapshot, snapshotsStarted, run, act, group, isRunning, clearNotices, showError,
    readLocalWork, refusal, uninstallModel,
    formOf, workflowOf, checkOne, queue, jobDetail, rerun, cancel, reconcile, pause, prepare, prepareBuiltin, setLocalApi, startLlama, stopEngine,
    chooseFile, importWorkflow, importModel, exportAsset, registerRuntime, migrateRoot,
    readPlatformWorkflows, checkReadiness, readiness, lookupNodes, downloadMissing,
    readClaimable, setClaim, enableAllReady, platformReadiness, disableAll, installPlatformWorkflow, platformWorkflowOf,
    holdSetupInputs, flushSetupInputs, runThroughAssistant, takePrompt,
  }
}
