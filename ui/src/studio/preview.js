// The browser preview's studio. Every answer is a reply recorded from the
// back end (ui/contract/replies); the preview only picks the state that
// answers: a studio with jobs in every state, an assistant session with a
// tool call and an approval, a signed-in cloud studio with a finished job,
// a running monitor, the platform's catalogue with one workflow installed.
import { NO_BRIDGE } from './constants.js'
import { recorded, recordedStates, replyFolder } from '../contract.js'

// Earlier states answer first.
export const PREVIEW_STATES = ['jobs', 'session', 'cloud', 'running', 'installed', 'bound', 'migrated', 'approval', 'fresh']

// What only the desktop can do is refused.
export const refuse = () => Promise.reject(new Error(NO_BRIDGE))

// The recorded reply of `folder` in the first preferred state it has; a
// command never recorded is refused as everything the preview cannot do.
export function answerFromRecordings(folder, preferred = PREVIEW_STATES) {
  const states = recordedStates(folder)
  const state = preferred.find((s) => states.includes(s)) ?? states[0]
  return state ? recorded(folder, state) : refuse()
}

// What only the desktop can do stays refused, whatever was recorded.
const DESKTOP_ONLY = new Set(['open_asset', 'export_asset', 'open_canvas', 'open_data', 'migrate', 'import_model',
  'import_workflow', 'runtime', 'local_api_copy', 'clean_model_backups', 'uninstall_workflow'])
// The same for the assistant's and the cloud studio's replies.
const DESKTOP_ONLY_REPLIES = new Set(['studio_agent.open_workspace', 'cloud_studio_open_asset'])

export const answerUnlessDesktopOnly = (folder) =>
  DESKTOP_ONLY_REPLIES.has(folder) ? refuse() : answerFromRecordings(folder)

// After these actions the snapshot answers from the state recorded after
// them, when there is one.
const SNAPSHOT_AFTER = { download_settings_save: 'saved', local_api_configure: 'saved', queue: 'jobs' }

export function createPreviewStudio() {
  let snapshotStates = PREVIEW_STATES
  return async (action) => {
    if (DESKTOP_ONLY.has(action)) return refuse()
    if (action === 'snapshot') return answerFromRecordings(replyFolder('studio', action), snapshotStates)
    const reply = await answerFromRecordings(replyFolder('studio', action))
    if (SNAPSHOT_AFTER[action]) snapshotStates = [SNAPSHOT_AFTER[action], ...PREVIEW_STATES]
    return reply
  }
}
