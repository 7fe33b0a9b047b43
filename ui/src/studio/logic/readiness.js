// Whether a workflow can run, from its dependency answer, and why not in the owner's words.
import { isLipsync } from './workflows.js'

// The readiness of a workflow from its "workflow_dependencies" answer. A
// workflow the studio cannot run (no runnable graph, no run settings) is
// not ready whatever its models and nodes say.
export function readinessOf(answer) {
  const list = (value) => (Array.isArray(value) ? value.filter((x) => x && typeof x === 'object') : [])
  const resources = list(answer?.resources)
  const nodes = list(answer?.node_packs)
  const blocker = typeof answer?.blocker === 'string' && answer.blocker ? answer.blocker : ''
  const runnable = answer?.runnable !== false
  const missing = resources.filter((r) => r.status !== 'ready')
  const missingNodes = nodes.filter((n) => n.status !== 'installed')
  const modelsReady = missing.length === 0
  const nodesReady = missingNodes.length === 0 && !blocker
  return {
    done: true,
    runnable,
    ready: runnable && modelsReady && nodesReady,
    modelsReady,
    nodesReady,
    missingModels: missing.length,
    missingNodes: missingNodes.length,
    blocker,
    downloadIds: missing.map((r) => r.download_id).filter(Boolean),
    missingKeys: missing.map((r) => r.key).filter(Boolean),
    resources,
    nodes,
  }
}

export const NOT_RUNNABLE = '这个工作流暂时无法运行：没有可执行的节点或运行设置'
export const LIPSYNC_RUN = '口型同步工作流在工作流页准备口型文件并试跑'
// Why pressing a creator's run could only fail, said before the press;
// '' when it may run (or while its readiness was not checked).
export function runBlocker(workflow, readiness) {
  if (!workflow) return ''
  if (isLipsync(workflow)) return LIPSYNC_RUN
  if (workflow.runnable === false) return readiness?.blocker || NOT_RUNNABLE
  return readinessBlocker(readiness)
}
// The same for a workflow card, which offers 补齐依赖 beside it.
export function cardRunBlocker(workflow, readiness) {
  if (!workflow || isLipsync(workflow)) return ''
  if (workflow.runnable === false || readiness?.runnable === false) return readiness?.blocker || NOT_RUNNABLE
  if (!readiness?.done) return ''
  if (readiness.blocker) return readiness.blocker
  const missing = missingParts(readiness)
  return missing ? `还缺 ${missing}，补齐后即可运行` : ''
}
// Why a workflow cannot run yet, from its readiness record; '' when it can
// (or while it was not checked).
export function readinessBlocker(readiness) {
  if (!readiness?.done) return ''
  if (readiness.blocker) return readiness.blocker
  if (readiness.runnable === false) return NOT_RUNNABLE
  const missing = missingParts(readiness)
  return missing ? `这个工作流还缺 ${missing}，请先在工作流页补齐` : ''
}
function missingParts(readiness) {
  const missing = []
  if (!readiness.modelsReady) missing.push(`${readiness.missingModels} 个模型`)
  if (!readiness.nodesReady) missing.push(`${readiness.missingNodes} 个节点包`)
  return missing.join('和 ')
}
