// The studio's calls to the backend: the `studio` and `studio_agent`
// commands, the cloud studio, the system monitor, the file dialogs and
// events. The preview answers from the demo studio instead.
import { bridge, invoke as bridgeInvoke, listen as bridgeListen } from '../bridge.js'
import { NO_BRIDGE } from './constants.js'
import { createDemoStudio, demoAgent, demoMonitorSample, demoPlatformWorkflows } from './demo.js'

export function createStudioClient({ preview, owner, invoke = bridgeInvoke, listen = bridgeListen, now = () => Date.now() }) {
  if (!preview) {
    return {
      preview: false,
      studio: (action, args) => invoke('studio', args === undefined ? { action } : { action, args }),
      agent: (action, args) => invoke('studio_agent', args === undefined ? { action } : { action, args }),
      cloud: (command, args) => invoke(command, args ?? {}),
      monitor: () => invoke('system_monitor', {}),
      openDialog: (options) => invoke('plugin:dialog|open', options),
      saveDialog: (options) => invoke('plugin:dialog|save', options),
      listen,
      assetUrl: (path) => (path && bridge()?.convertFileSrc ? bridge().convertFileSrc(path) : ''),
      owner,
    }
  }

  const demo = createDemoStudio(now)
  const agentDemo = demoAgent()
  const refuse = () => Promise.reject(new Error(NO_BRIDGE))
  const agentAnswers = {
    list: () => agentDemo.sessions,
    open: ({ session }) => ({ session: agentDemo.sessions.find((s) => s.id === session) || null, events: agentDemo.events }),
    provider_get: () => ({ base_url: '', model: '', context: 64000, has_key: false }),
    external_status: () => ({ assistants: [] }),
  }
  const cloudAnswers = {
    cloud_studio_status: () => ({ authorized: false, api_origin: '', available_points: 0, masked_key: '' }),
    cloud_studio_auto_auth: () => ({ authorized: false, api_origin: '', available_points: 0, masked_key: '' }),
    cloud_studio_models: () => ({ items: [], available_points: 0 }),
    cloud_studio_jobs: () => [],
    get_cloud_connection: () => null,
  }
  const fromTable = (table, key, args) =>
    table[key] ? Promise.resolve(structuredClone(table[key](args || {}))) : refuse()
  return {
    preview: true,
    studio: (action, args) => demo(action, args),
    agent: (action, args) => fromTable(agentAnswers, action, args),
    cloud: (command, args) => fromTable(cloudAnswers, command, args),
    monitor: () => Promise.resolve(demoMonitorSample(now())),
    openDialog: refuse,
    saveDialog: refuse,
    listen: () => Promise.resolve(() => {}),
    assetUrl: () => '',
    owner: { ...owner, cloudWorkflows: () => Promise.resolve(demoPlatformWorkflows()) },
  }
}
