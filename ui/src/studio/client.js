// The studio's calls to the backend: the `studio` and `studio_agent`
// commands, the cloud studio, the system monitor, the file dialogs and
// events. The preview answers from its recorded studio instead.
import { bridge, invoke as bridgeInvoke, listen as bridgeListen } from '../bridge.js'
import { answerFromRecordings, answerUnlessDesktopOnly, createPreviewStudio, refuse } from './preview.js'
import { replyFolder } from '../contract.js'

// The monitor's one snapshot, for every page that shows it.
export const systemMonitor = (invoke) => invoke('system_monitor', {})

export function createStudioClient({ preview, owner, invoke = bridgeInvoke, listen = bridgeListen }) {
  if (!preview) {
    return {
      preview: false,
      studio: (action, args) => invoke('studio', args === undefined ? { action } : { action, args }),
      agent: (action, args) => invoke('studio_agent', args === undefined ? { action } : { action, args }),
      cloud: (command, args) => invoke(command, args ?? {}),
      monitor: () => systemMonitor(invoke),
      localWork: () => invoke('local_work_refusals'),
      openDialog: (options) => invoke('plugin:dialog|open', options),
      saveDialog: (options) => invoke('plugin:dialog|save', options),
      listen,
      assetUrl: (path) => (path && bridge()?.convertFileSrc ? bridge().convertFileSrc(path) : ''),
      owner,
    }
  }

  const studio = createPreviewStudio()
  return {
    preview: true,
    studio: (action, args) => studio(action, args),
    agent: (action) => answerUnlessDesktopOnly(replyFolder('studio_agent', action)),
    cloud: (command) => answerUnlessDesktopOnly(command),
    monitor: () => answerFromRecordings('system_monitor'),
    localWork: () => answerFromRecordings('local_work_refusals'),
    openDialog: refuse,
    saveDialog: refuse,
    listen: () => Promise.resolve(() => {}),
    assetUrl: () => '',
    owner: { ...owner, cloudWorkflows: () => answerFromRecordings('list_cloud_workflows') },
  }
}
