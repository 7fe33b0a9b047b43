// The owner workspace in the browser preview. Every answer is a reply
// recorded from the back end with the real worker (ui/contract/replies);
// the preview only keeps which recorded state the machine is in, so the
// owner's actions (bind, pause, resume, stop, start) visibly move it.
import { PREVIEW_STATES, answerFromRecordings, refuse } from './studio/preview.js'
import { recorded } from './contract.js'

// The recorded state each ?preview= variant opens in.
export const VARIANT_STATES = { unbound: 'unbound', ready: 'ready', busy: 'busy', error: 'no_comfyui' }

// A state with no recording of a view answers with the one it came from.
const FALLBACK = { stopped: 'paused' }

export function createPreviewOwner({ variant = 'ready', studio }) {
  let state = VARIANT_STATES[variant] || 'ready'
  const inState = (folder) => answerFromRecordings(folder, [state, FALLBACK[state], ...PREVIEW_STATES].filter(Boolean))
  // An action answers with its recording; the machine then reads as `next`.
  const act = async (folder, recordedAs, next) => {
    const reply = await recorded(folder, recordedAs)
    state = next
    return reply
  }
  const bound = () => state !== 'unbound'

  return {
    preview: true,
    status: () => inState('get_agent_status'),
    history: () => inState('get_order_history'),
    runtimeLogs: () => inState('get_runtime_logs'),
    queue: () => inState('get_comfy_queue'),
    diagnostics: () => inState('run_diagnostics'),
    claimableWorkflows: () => inState('get_claimable_workflows'),
    setClaimableWorkflows: () => recorded('set_claimable_workflows', 'paused'),
    cloudConnection: () => inState('get_cloud_connection'),
    clearCloudConnection: () => recorded('clear_cloud_connection', 'unbound'),
    cloudWorkflows: () => answerFromRecordings('list_cloud_workflows'),
    applications: () => recorded('list_applications', 'unbound'),
    bind: () => (bound() ? recorded('bind_device', 'bound') : act('bind_device', 'bound', 'paused')),
    setSharing: (enabled) =>
      !bound() ? recorded('set_sharing', 'unbound')
        : enabled ? act('set_sharing', 'ready', 'ready') : act('set_sharing', 'paused', 'paused'),
    stop: () => (bound() ? act('stop_agent', 'stopped', 'stopped') : recorded('stop_agent', 'stopped')),
    start: () => (bound() ? act('start_agent', 'started', 'paused') : recorded('start_agent', 'started')),
    checkUpdate: () => recorded('check_app_update', 'fresh'),
    benchmarkCases: () => answerFromRecordings('benchmark_fetch_cases'),
    benchmarkAssets: () => answerFromRecordings('benchmark_prepare_assets'),
    benchmarkStart: () => answerFromRecordings('benchmark_start_run'),
    benchmarkFinish: () => answerFromRecordings('benchmark_finish_run'),
    benchmarkNotify: () => answerFromRecordings('benchmark_subscribe_notify'),
    systemMonitor: () => answerFromRecordings('system_monitor'),
    studio: (action, args) => studio(action, args),
    saveCloudConnection: refuse,
    saveCloudKey: refuse,
    installCloudWorkflow: refuse,
    installUpdate: refuse,
    // The window's theme is the page's own, not the back end's.
    setWindowTheme: () => Promise.resolve(null),
  }
}
