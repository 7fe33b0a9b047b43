// The back end's recorded replies (ui/contract/replies), for the scripted
// bridges of the browser tests: the unit tests' readers serve here too.
export { recordedReply, withChanges, recordedItem, recordedJob, recordedWorkflow, recordedReport } from '../unit/recorded.js'
