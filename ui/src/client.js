// Backend client of the owner workspace: one method per command, with the
// answer that the browser preview gives in place of the desktop backend.
import { invoke as bridgeInvoke } from './bridge.js'
import { demoBenchmark, demoDiagnostics, demoMonitor, demoQueue, demoStatus } from './preview.js'
import { gradeLocally } from './logic/benchmark.js'

// Optional arguments that are empty travel as null.
const opt = (value) => (value === undefined || value === '' ? null : value)
const refuse = (text) => Promise.reject(new Error(text))

export function createClient({ preview, variant = 'ready', invoke = bridgeInvoke, now = () => Date.now() }) {
  if (!preview) {
    return {
      preview: false,
      status: () => invoke('get_agent_status'),
      history: () => invoke('get_order_history'),
      cloudConnection: () => invoke('get_cloud_connection'),
      saveCloudConnection: ({ baseUrl, developerKey }) =>
        invoke('save_cloud_connection', { baseUrl, developerKey }),
      clearCloudConnection: () => invoke('clear_cloud_connection'),
      claimableWorkflows: () => invoke('get_claimable_workflows'),
      setClaimableWorkflows: (slugs) => invoke('set_claimable_workflows', { slugs }),
      cloudWorkflows: () => invoke('list_cloud_workflows'),
      installCloudWorkflow: ({ workflowId, models, replaceModelPins }) =>
        invoke('install_cloud_workflow', {
          workflowId, models: opt(models), ...(replaceModelPins ? { replaceModelPins: true } : {}),
        }),
      runtimeLogs: () => invoke('get_runtime_logs'),
      queue: () => invoke('get_comfy_queue'),
      applications: ({ baseUrl, developerKey }) =>
        invoke('list_applications', { baseUrl: baseUrl || '', developerKey: developerKey || '' }),
      bind: ({ baseUrl, developerKey, applicationId, comfyUrl }) =>
        invoke('bind_device', { baseUrl, developerKey, applicationId, comfyUrl }),
      setSharing: (enabled) => invoke('set_sharing', { enabled }),
      diagnostics: (comfyUrl) => invoke('run_diagnostics', { comfyUrl: opt(comfyUrl) }),
      start: () => invoke('start_agent'),
      stop: () => invoke('stop_agent'),
      checkUpdate: (baseUrl) => invoke('check_app_update', { baseUrl: opt(baseUrl) }),
      installUpdate: ({ downloadUrl, sha256, version, forceNow }) =>
        invoke('download_and_install_update', { downloadUrl, sha256, version, forceNow: opt(forceNow) }),
      benchmarkCases: (apiOrigin) => invoke('benchmark_fetch_cases', { apiOrigin: opt(apiOrigin) }),
      benchmarkAssets: ({ caseCode, assets }) => invoke('benchmark_prepare_assets', { caseCode, assets }),
      benchmarkStart: (a) =>
        invoke('benchmark_start_run', {
          apiOrigin: opt(a.apiOrigin), caseId: a.caseId, workflowSlug: a.workflowSlug,
          gpuModel: opt(a.gpuModel), vramGb: opt(a.vramGb),
        }),
      benchmarkFinish: (a) =>
        invoke('benchmark_finish_run', {
          apiOrigin: opt(a.apiOrigin), runNo: a.runNo, status: a.status, elapsedMs: a.elapsedMs,
          outputPath: opt(a.outputPath), outputDurationSec: opt(a.outputDurationSec),
          outputWidth: opt(a.outputWidth), outputHeight: opt(a.outputHeight),
          failureReason: opt(a.failureReason), gpuModel: opt(a.gpuModel), vramGb: opt(a.vramGb),
        }),
      benchmarkNotify: ({ apiOrigin, workflowSlug, runNo }) =>
        invoke('benchmark_subscribe_notify', { apiOrigin: opt(apiOrigin), workflowSlug, runNo: opt(runNo) }),
      studio: (action, args) => invoke('studio', args === undefined ? { action } : { action, args }),
      systemMonitor: () => invoke('system_monitor', { action: 'snapshot', args: {} }),
      setWindowTheme: (theme) => invoke('plugin:window|set_theme', { theme }),
    }
  }

  // Preview: a small in-memory machine so the owner's actions visibly work.
  let status = demoStatus(variant, now())
  const bench = demoBenchmark()
  const runs = new Map()
  let runCounter = 0
  const copy = (value) => Promise.resolve(structuredClone(value))
  const withStatus = (patch) => {
    status = { ...status, ...patch, updated_at: new Date(now()).toISOString() }
    return copy(status)
  }

  return {
    preview: true,
    status: () => copy(status),
    history: () => copy({ items: [], summary: null }),
    cloudConnection: () => Promise.resolve(null),
    saveCloudConnection: () => refuse('请在桌面客户端保存云端连接配置。'),
    clearCloudConnection: () => Promise.resolve(null),
    claimableWorkflows: () => copy([]),
    setClaimableWorkflows: (slugs) => copy(slugs),
    cloudWorkflows: () => copy([]),
    installCloudWorkflow: () => refuse('请在桌面客户端安装云端工作流。'),
    runtimeLogs: () => copy([]),
    queue: () => copy(demoQueue(variant)),
    applications: () => refuse('请在桌面客户端验证开发者 Key。'),
    bind: () => refuse('请在桌面客户端绑定设备。'),
    setSharing: (enabled) =>
      withStatus({ sharing: enabled, state: enabled ? (status.active_attempt ? 'busy' : 'ready') : 'paused' }),
    diagnostics: () => copy(demoDiagnostics(variant, now())),
    start: () =>
      withStatus({
        running: true, process_id: 4312, started_at: new Date(now()).toISOString(),
        state: status.bound ? (status.sharing ? 'ready' : 'paused') : 'unbound',
      }),
    stop: () =>
      withStatus({ running: false, process_id: null, started_at: null, state: 'stopped', active_attempt: null, progress: null }),
    checkUpdate: () =>
      copy({
        has_update: false, current_version: '0.1.49', latest_version: '0.1.49', update_mode: 'optional',
        min_supported_version: '', release_notes: '', download_url: '', sha256: '', bytes: 0, published_at: 0,
      }),
    installUpdate: () => refuse('预览模式不支持自动安装更新。'),
    benchmarkCases: () => copy(bench),
    benchmarkAssets: () =>
      copy({ ref_images: [], ref_videos: [], ref_audios: [], downloaded_count: 0, cached_count: 0 }),
    benchmarkStart: ({ caseId }) => {
      const benchCase = bench.cases.find((c) => c.id === caseId)
      runCounter += 1
      const run = {
        run_id: runCounter, run_no: `DEMO-${String(runCounter).padStart(4, '0')}`,
        challenge_seed: 20240000 + runCounter, started_at: new Date(now()).toISOString(), case: benchCase,
      }
      runs.set(run.run_no, benchCase)
      return copy(run)
    },
    benchmarkFinish: ({ runNo, status: runStatus, elapsedMs }) => {
      const benchCase = runs.get(runNo)
      const { passed, grade } = gradeLocally(benchCase, runStatus, elapsedMs)
      const run = { run_no: runNo, status: runStatus, elapsed_ms: elapsedMs, grade }
      if (benchCase) {
        benchCase.latest_run = run
        if (passed && !benchCase.passed) {
          benchCase.passed = true
          benchCase.grade = grade
          benchCase.best_run = run
          bench.summary.unlocked_count += 1
          bench.summary.unlocked_slugs.push(benchCase.workflow_slug)
          bench.summary.can_dispatch = true
        }
      }
      return copy({
        run, passed, grade, effective_ms: elapsedMs,
        message: passed ? '演示评估已达标。' : '演示评估未达标。', summary: bench.summary,
      })
    },
    benchmarkNotify: ({ workflowSlug, runNo }) => {
      const benchCase = bench.cases.find((c) => c.workflow_slug === workflowSlug)
      if (benchCase) benchCase.subscribed = true
      return copy({ subscribed: true, run_no: runNo ?? null, workflow_slug: workflowSlug })
    },
    studio: () => refuse('请从桌面应用打开，以连接本机模型与运行环境。'),
    systemMonitor: () => copy(demoMonitor(now())),
    setWindowTheme: () => Promise.resolve(null),
  }
}
