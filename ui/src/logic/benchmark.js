// Pure rules of the compute benchmark view.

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
const FAILED = ['failed', 'error', 'cancelled', 'canceled', 'uncertain']

export function jobOutcome(job) {
  if (!job) return null
  if (COMPLETED.includes(job.status)) return 'completed'
  if (FAILED.includes(job.status)) return 'failed'
  return null
}

export const ENGINE_MISSING = '尚未检测到本机视频推理引擎，请先前往「Model Studio → 工作流」完成初始化。'
export const workflowMissing = (slug) => `尚未安装工作流「${slug}」，请先前往「Model Studio → 工作流」安装后再评估。`

export function findInstalledWorkflow(snapshot, benchCase) {
  const workflows = Array.isArray(snapshot?.workflows) ? snapshot.workflows : []
  if (benchCase?.engine === 'tela') return workflows.find((w) => w.engine === 'tela') || null
  const slug = benchCase?.workflow_slug
  return workflows.find((w) => w.slug === slug || w.id === slug || w.name === slug) || null
}

export function queueInputs(benchCase, run, prepared) {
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
    overrides: { mode: p.mode || 'ref2v', model_tier: p.model_tier || 'h3' },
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
