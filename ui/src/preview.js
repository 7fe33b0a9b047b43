// Demo data of the browser preview: what a bound, sharing machine looks
// like, plus the variants chosen with ?preview=.
const GIB = 1024 ** 3

export function demoStatus(variant, now = Date.now()) {
  if (variant === 'unbound') {
    return {
      running: false, process_id: null, started_at: null, bound: false, configured: false,
      sharing: false, device_id: null, application_id: null, base_url: '', comfy_url: '',
      state: 'unbound', reason: '', updated_at: new Date(now).toISOString(),
      runtime_backend: null, active_attempt: null, progress: null,
    }
  }
  const status = {
    running: true,
    process_id: 4312,
    started_at: new Date(now - (2 * 3600 + 13 * 60) * 1000).toISOString(),
    bound: true,
    configured: true,
    sharing: true,
    device_id: '100827',
    application_id: '3015',
    base_url: 'https://platform.example.com',
    comfy_url: 'http://127.0.0.1:8188',
    state: 'ready',
    reason: '',
    updated_at: new Date(now).toISOString(),
    runtime_backend: 'CUDA',
    active_attempt: null,
    progress: null,
  }
  if (variant === 'busy') {
    status.state = 'busy'
    status.active_attempt = {
      attempt_id: 'att-7f3c21', task_id: 'task-20931', phase: 'submitted', prompt_id: 'p-5d2e',
    }
    status.progress = {
      node: '5', current: 12, total: 20, stage: '', completed_nodes: null, total_nodes: null,
    }
  }
  if (variant === 'error') {
    status.state = 'waiting_comfyui'
    status.reason = '未连接到本机 ComfyUI，请启动 ComfyUI 后重试。'
  }
  return status
}

export function demoQueue(variant) {
  if (variant === 'error') {
    return { reachable: false, queue_running: null, queue_pending: null, error: '本机 ComfyUI 未响应' }
  }
  return { reachable: true, queue_running: variant === 'busy' ? 1 : 0, queue_pending: 0, error: null }
}

export function demoDiagnostics(variant, now = Date.now()) {
  return {
    hardware: {
      schema_version: 1,
      environment: { kind: 'host', source: null },
      os: { name: 'windows', version: 'Windows 11 专业版', build: '26100', arch: 'amd64', execution_arch: 'amd64' },
      machine: { manufacturer: '演示设备', model: '工作站', source: null },
      cpu: { model: '演示处理器 16 核', architecture: 'amd64', logical_cores: 32, physical_cores: 16 },
      memory: { total_bytes: 64 * GIB, available_bytes: 41 * GIB, source: null },
      accelerators: [
        {
          vendor: '演示', model: '演示独立显卡 24GB', kind: 'gpu', integrated: false, memory_type: null,
          dedicated_memory_bytes: 24 * GIB, shared_memory_bytes: 32 * GIB, compute_units: null,
          driver: '演示驱动', driver_version: '32.0.15.6094', pci_address: null, api: 'DXGI', source: 'DXGI',
        },
      ],
      storage: { available_bytes: 812 * GIB, total_bytes: 1863 * GIB, source: null },
    },
    hardware_error: null,
    comfyui: demoQueue(variant),
    checked_at: new Date(now).toISOString(),
  }
}

export function demoBenchmark() {
  const cases = [
    {
      id: 1, code: 'img-sdxs-512', workflow_slug: 'sdxs-text', title: '图片生成达标评估',
      subtitle: '512 × 512 · 文生图', engine: 'comfy',
      params: { prompt: 'A green ceramic vase by a window, soft light', width: 512, height: 512 },
      assets: { ref_images: [], ref_videos: [], ref_audios: [] },
      min_vram_gb: 8, excellent_sec: 20, pass_sec: 60, hard_timeout_sec: 120,
      require_benchmark: true, version: 3, passed: true, grade: 'S',
      best_run: { run_no: 'DEMO-0001', elapsed_ms: 14200, grade: 'S' },
      latest_run: { run_no: 'DEMO-0001', elapsed_ms: 14200, grade: 'S', status: 'completed' },
    },
    {
      id: 2, code: 'vid-h3-ref2v', workflow_slug: 'tela-h3-ref2v', title: '视频生成达标评估',
      subtitle: '768 × 432 · 362 帧 · 参考生视频', engine: 'tela',
      params: { width: 768, height: 432, frames: 362, mode: 'ref2v', model_tier: 'h3' },
      assets: { ref_images: [], ref_videos: [], ref_audios: [] },
      min_vram_gb: 20, excellent_sec: 300, pass_sec: 600, hard_timeout_sec: 900,
      require_benchmark: false, version: 1, passed: false, grade: null,
      best_run: null, latest_run: null,
    },
  ]
  return {
    cases,
    summary: {
      total_cases: 2, required_cases: 1, unlocked_count: 1,
      unlocked_slugs: ['sdxs-text'], can_dispatch: true,
    },
    api_origin: 'https://platform.example.com',
    hardware: { gpu_name: '演示独立显卡 24GB' },
  }
}

export function demoMonitor(now = Date.now()) {
  const wave = (Math.sin(now / 4000) + 1) / 2
  return {
    timestamp_ms: now,
    gpus: [
      {
        id: 'gpu0', label: '演示独立显卡 24GB', utilization: Math.round(20 + wave * 60),
        memory_used: Math.round((6 + wave * 10) * GIB), memory_total: 24 * GIB,
        shared_used: 0, temperature_c: Math.round(52 + wave * 18),
      },
    ],
  }
}
