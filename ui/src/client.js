// Backend client of the owner workspace: one method per command; the
// browser preview answers with the back end's recorded replies instead.
import { invoke as bridgeInvoke } from './bridge.js'
import { createPreviewOwner } from './preview.js'
import { createDemoStudio } from './studio/demo.js'

// Optional arguments that are empty travel as null.
const opt = (value) => (value === undefined || value === '' ? null : value)

export function createClient({ preview, variant = 'ready', invoke = bridgeInvoke }) {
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
      installUpdate: ({ downloadUrl, sha256, version, forceNow, bytes }) =>
        invoke('download_and_install_update', { downloadUrl, sha256, version, forceNow: opt(forceNow), bytes: opt(bytes) }),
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

  return createPreviewOwner({ variant, studio: createDemoStudio() })
}
