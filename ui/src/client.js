// Backend client of the owner workspace: one method per command; the
// browser preview answers with the back end's recorded replies instead.
import { invoke as bridgeInvoke } from './bridge.js'
import { createPreviewOwner } from './preview.js'
import { systemMonitor } from './studio/client.js'
import { optional } from './studio/logic/values.js'
import { createPreviewStudio } from './studio/preview.js'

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
      saveCloudKey: ({ baseUrl, developerKey }) => invoke('cloud_studio_save_key', { apiOrigin: baseUrl, apiKey: developerKey }),
      claimableWorkflows: () => invoke('get_claimable_workflows'),
      setClaimableWorkflows: (slugs) => invoke('set_claimable_workflows', { slugs }),
      cloudWorkflows: () => invoke('list_cloud_workflows'),
      installCloudWorkflow: ({ workflowId, models, replaceModelPins }) =>
        invoke('install_cloud_workflow', {
          workflowId, models: optional(models), ...(replaceModelPins ? { replaceModelPins: true } : {}),
        }),
      runtimeLogs: () => invoke('get_runtime_logs'),
      queue: () => invoke('get_comfy_queue'),
      applications: ({ baseUrl, developerKey }) =>
        invoke('list_applications', { baseUrl: baseUrl || '', developerKey: developerKey || '' }),
      bind: ({ baseUrl, developerKey, applicationId, comfyUrl }) =>
        invoke('bind_device', { baseUrl, developerKey, applicationId, comfyUrl }),
      setSharing: (enabled) => invoke('set_sharing', { enabled }),
      diagnostics: (comfyUrl) => invoke('run_diagnostics', { comfyUrl: optional(comfyUrl) }),
      start: () => invoke('start_agent'),
      stop: () => invoke('stop_agent'),
      checkUpdate: (baseUrl) => invoke('check_app_update', { baseUrl: optional(baseUrl) }),
      installUpdate: ({ downloadUrl, sha256, version, forceNow, bytes }) =>
        invoke('download_and_install_update', { downloadUrl, sha256, version, forceNow: optional(forceNow), bytes: optional(bytes) }),
      benchmarkCases: (apiOrigin) => invoke('benchmark_fetch_cases', { apiOrigin: optional(apiOrigin) }),
      benchmarkAssets: ({ apiOrigin, caseCode, assets }) =>
        invoke('benchmark_prepare_assets', { apiOrigin: optional(apiOrigin), caseCode, assets }),
      benchmarkStart: (a) =>
        invoke('benchmark_start_run', {
          apiOrigin: optional(a.apiOrigin), caseId: a.caseId, workflowSlug: a.workflowSlug,
          gpuModel: optional(a.gpuModel), vramGb: optional(a.vramGb),
        }),
      benchmarkFinish: (a) =>
        invoke('benchmark_finish_run', {
          apiOrigin: optional(a.apiOrigin), runNo: a.runNo, status: a.status, elapsedMs: a.elapsedMs,
          outputPath: optional(a.outputPath), outputDurationSec: optional(a.outputDurationSec),
          outputWidth: optional(a.outputWidth), outputHeight: optional(a.outputHeight),
          failureReason: optional(a.failureReason), gpuModel: optional(a.gpuModel), vramGb: optional(a.vramGb),
        }),
      benchmarkNotify: ({ apiOrigin, workflowSlug, runNo }) =>
        invoke('benchmark_subscribe_notify', { apiOrigin: optional(apiOrigin), workflowSlug, runNo: optional(runNo) }),
      studio: (action, args) => invoke('studio', args === undefined ? { action } : { action, args }),
      systemMonitor: () => systemMonitor(invoke),
      setWindowTheme: (theme) => invoke('plugin:window|set_theme', { theme }),
    }
  }

  return createPreviewOwner({ variant, studio: createPreviewStudio() })
}
