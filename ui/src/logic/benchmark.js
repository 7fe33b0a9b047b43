// Pure rules of the compute benchmark view.
import { wholeOutputs } from '../studio/logic/snapshots.js'

const GIB = 1024 ** 3
export const gib = (bytes) => (typeof bytes === 'number' ? (bytes / GIB).toFixed(1) : '—')

function accelerators(diagnostics) {
  const list = diagnostics?.hardware?.accelerators
  return Array.isArray(list) ? list : []
}

// The GPU named across the owner views: the first discrete one, else the
// first GPU, else the first device.
export function primaryGpu(diagnostics) {
  const list = accelerators(diagnostics)
  return (
    list.find((a) => a.kind === 'gpu' && a.integrated !== true) ||
    list.find((a) => a.kind === 'gpu') ||
    list[0] ||
    null
  )
}

// The GPU the platform's case list names for this machine.
export const hardwareGpuName = (cases) => (typeof cases?.hardware?.gpu_name === 'string' ? cases.hardware.gpu_name : '')

export function benchmarkGpu(diagnostics, hardwareName) {
  const gpu = accelerators(diagnostics).find((a) => a.kind === 'gpu' && a.integrated !== true)
  if (gpu) {
    return {
      model: gpu.model || hardwareName || '本机 GPU',
      vramGb: typeof gpu.dedicated_memory_bytes === 'number' ? Number(gib(gpu.dedicated_memory_bytes)) : null,
      driver: gpu.driver_version || gpu.driver || '',
    }
  }
  return { model: hardwareName || '本机 GPU', vramGb: null, driver: '' }
}

export function timeLimitMs(benchCase) {
  return Math.max(benchCase?.pass_sec || 0, benchCase?.hard_timeout_sec || 0) * 1000
}

export const timedOut = (elapsedMs, benchCase) => elapsedMs >= timeLimitMs(benchCase)

const COMPLETED = ['completed', 'succeeded', 'done']
// A result the studio could not archive is a failed run, not one to wait out.
const FAILED = ['failed', 'error', 'cancelled', 'canceled', 'uncertain', 'archive_failed']

export function jobOutcome(job) {
  if (!job) return null
  if (COMPLETED.includes(job.status)) return 'completed'
  if (FAILED.includes(job.status)) return 'failed'
  return null
}

export const ENGINE_MISSING = '尚未检测到本机视频推理引擎，请先前往「Model Studio → 工作流」完成初始化。'
export const workflowMissing = (slug) => `尚未安装工作流「${slug}」，请先前往「Model Studio → 工作流」安装后再评估。`

// A platform workflow is installed under a local id of its own, which only
// the platform's catalogue ties to its slug.
export function findInstalledWorkflow(snapshot, benchCase, catalogue) {
  const workflows = Array.isArray(snapshot?.workflows) ? snapshot.workflows : []
  if (benchCase?.engine === 'tela') return workflows.find((w) => w.engine === 'tela') || null
  const slug = benchCase?.workflow_slug
  const item = (Array.isArray(catalogue) ? catalogue : []).find((c) => c?.slug === slug && c.installed_workflow_id)
  const installed = item && workflows.find((w) => w.id === item.installed_workflow_id)
  return installed || workflows.find((w) => w.id === slug || w.name === slug) || null
}

// Without a platform address the built-in one is asked; its failure says
// what the owner has to do rather than how the connection broke.
export const NO_PLATFORM = '尚未连接算力平台：请先绑定设备或在系统设置中保存平台地址，再读取算力评估项目。'
export const casesError = (text, platformKnown) => (platformKnown ? text : NO_PLATFORM)

// The case's mode and tier steer a Tela run; a ComfyUI workflow takes only
// overrides of its own run fields, so it gets those of them it has.
export function caseOverrides(benchCase, workflow) {
  const p = benchCase?.params || {}
  const wanted = { mode: p.mode || 'ref2v', model_tier: p.model_tier || 'h3' }
  if (workflow?.engine === 'tela') return wanted
  const keys = new Set((Array.isArray(workflow?.fields) ? workflow.fields : []).map((f) => f?.key))
  return Object.fromEntries(Object.entries(wanted).filter(([key]) => keys.has(key)))
}

export function queueInputs(benchCase, run, prepared, workflow) {
  const p = benchCase?.params || {}
  return {
    prompt: p.prompt || '',
    width: p.width ?? 768,
    height: p.height ?? 432,
    frames: p.frames ?? 362,
    seed: String(run?.challenge_seed ?? ''),
    ref_images: prepared?.ref_images || [],
    ref_videos: prepared?.ref_videos || [],
    ref_audios: prepared?.ref_audios || [],
    overrides: caseOverrides(benchCase, workflow),
  }
}

export function assetCount(assets) {
  if (!assets) return 0
  return ['ref_images', 'ref_videos', 'ref_audios'].reduce(
    (n, key) => n + (Array.isArray(assets[key]) ? assets[key].length : 0),
    0,
  )
}

// The local verdict of a preview run.
export function gradeLocally(benchCase, status, elapsedMs) {
  const seconds = elapsedMs / 1000
  const passed = status === 'completed' && seconds <= (benchCase?.pass_sec || 0)
  const grade = !passed ? 'F' : seconds <= (benchCase?.excellent_sec || 0) ? 'S' : 'A'
  return { passed, grade }
}

// The run's job in a studio snapshot, its outputs whole as the studio's
// pages hold them; null until it is listed.
export function snapshotJob(snapshot, id) {
  const job = Array.isArray(snapshot?.jobs) ? snapshot.jobs.find((j) => j?.id === id) : null
  return job ? wholeOutputs(job, snapshot.outputs_folder) : null
}

// What a finished job reports: its first output's path, size and, for
// audio, its length in seconds.
export function outputFacts(job) {
  const out = Array.isArray(job?.outputs) && job.outputs[0] ? job.outputs[0] : {}
  const duration = out.audio?.duration
  return {
    outputPath: out.path,
    outputDurationSec: typeof duration === 'number' && Number.isFinite(duration) ? duration : undefined,
    outputWidth: out.width ?? undefined,
    outputHeight: out.height ?? undefined,
  }
}
