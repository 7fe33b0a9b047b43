// Workflows by the media they make and the page that lists them, and a page's selection.
import { WORKFLOW_PAGES } from '../constants.js'

// The media kinds a workflow makes, as its view names them;
// one without any counts as an image workflow.
const MEDIA = ['image', 'video', 'audio']
export function workflowKinds(workflow) {
  const direct = workflow?.media
  const kinds = (Array.isArray(direct) ? direct : [direct]).filter((k) => MEDIA.includes(k))
  return kinds.length ? kinds : ['image']
}
export const workflowKind = (workflow) => workflowKinds(workflow)[0]

export function workflowsOfPage(workflows, page) {
  const kind = WORKFLOW_PAGES[page]?.kind
  const list = Array.isArray(workflows) ? workflows : []
  return kind ? list.filter((w) => workflowKinds(w).includes(kind)) : list
}

// The studio gives the lip-sync shape to the workflow whose id starts with
// "lipsync-"; a job names it by that id too.
export const isLipsync = (workflow) => Boolean(workflow?.lipsync) || String(workflow?.id || '').startsWith('lipsync-')
export const isLocalWorkflow = (id) => typeof id === 'string' && id.startsWith('local-')

// A page keeps a selection that still exists, else falls back to its first
// workflow (or none).
export function fallbackSelection(selected, list) {
  if (selected && list.some((w) => w.id === selected)) return selected
  return list[0]?.id || ''
}
