// Demo studio of the browser preview: a small machine whose jobs move on
// with every snapshot, so each page has something to show.
import { NO_BRIDGE } from './constants.js'
import { deepCopy } from './logic.js'

const GIB = 1024 ** 3
const MIB = 1024 ** 2
const HOUR = 3600 * 1000

function swatch(color) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="36"><rect width="64" height="36" fill="${color}"/></svg>`
  return `data:image/svg+xml;base64,${btoa(svg)}`
}

export function demoSnapshot(now = Date.now()) {
  const output = (id, kind, name, color, extra = {}) => ({
    id, name, kind, path: `D:/Tessarin/results/${name}`, bytes: 2.4 * MIB, sha: 'demo', preview: swatch(color), ...extra,
  })
  return {
    workflows: [
      { id: 'sdxs-text', name: 'SDXS 文生图', media: 'image', engine: 'comfy', revision: 3, installed: true, builtin: true },
      {
        id: 'local-flux-portrait', name: '本地人像精修', media: ['image'], engine: 'comfyui', revision: '1',
        fields: [{ key: '12.image', node: '12', input: 'image', kind: 'image', value: '' }, { key: '7.text', node: '7', input: 'text', kind: 'text', value: 'portrait, soft light' }],
      },
      { id: 'tela-h3-ref2v', name: 'Tela H3 参考生视频', media: 'video', engine: 'tela', revision: 2, installed: true },
      { id: 'wan-i2v', name: 'Wan 图生视频', media: 'video', engine: 'comfy', revision: 1, installed: true },
      { id: 'cosy-tts', name: 'CosyVoice 配音', media: 'audio', engine: 'comfy', revision: 1, installed: true },
    ],
    models: [
      { id: 'sdxs-512', sha: 'demo-1', name: 'sdxs_512.safetensors', role: 'checkpoints', extension: 'safetensors', bytes: 882587118, workflows: [{ id: 'sdxs-text', name: 'SDXS 文生图' }] },
      { id: 'qwen3-4b', sha: 'demo-2', name: 'Qwen3-4B-Instruct-Q4_K_M.gguf', role: 'gguf', extension: 'gguf', bytes: 2.5 * GIB, workflows: [] },
      { id: 'qwen3-8b', sha: 'demo-3', name: 'Qwen3-8B-Q4_K_M.gguf', role: 'gguf', extension: 'gguf', bytes: 4.9 * GIB, workflows: [] },
    ],
    catalog: [
      { id: 'sdxs', title: 'SDXS 512', filename: 'sdxs_512.safetensors', role: 'checkpoints', bytes: 882587118, urls: [] },
      { id: 'qwen-small', title: 'Qwen2.5 0.5B Instruct', filename: 'qwen2.5-0.5b-instruct-q4_k_m.gguf', role: 'gguf', bytes: 491400032, urls: [] },
    ],
    jobs: [
      {
        id: 'job-0003', workflow: { id: 'tela-h3-ref2v', name: 'Tela H3 参考生视频', engine: 'tela' }, status: 'running', message: '', seed: '42', stage: '采样推理中',
        progress: { current: 12, total: 20 }, created: now - 120000, started_at: now - 110000,
        request: { prompt: '海边日落，镜头缓慢推进', width: 768, height: 432, frames: 73 }, outputs: [],
      },
      {
        id: 'job-0002', workflow: { id: 'sdxs-text', name: 'SDXS 文生图', engine: 'comfyui' }, status: 'completed', message: '', seed: '1234567', stage: '',
        progress: { current: 1, total: 1 }, created: now - HOUR, started_at: now - HOUR, finished_at: now - HOUR + 6000,
        request: { prompt: 'A green ceramic vase by a window, soft light, still-life photography', width: 512, height: 512, steps: 1 },
        outputs: [output('out-0002', 'image', 'sdxs-0002.png', '#4b7d5a', { width: 512, height: 512 })],
      },
      {
        id: 'job-0001', workflow: { id: 'cosy-tts', name: 'CosyVoice 配音', engine: 'comfyui' }, status: 'failed', message: '显存不足，任务已停止。', seed: '7', stage: '',
        progress: null, created: now - 2 * HOUR, started_at: now - 2 * HOUR, finished_at: now - 2 * HOUR + 3000,
        request: { prompt: '欢迎来到本地创作工作室。' }, outputs: [],
      },
    ],
    downloads: [
      { id: 'dl-wan', title: 'wan2.2_ti2v_5B_fp16.safetensors', status: 'running', bytes: 3.1 * GIB, total: 9.3 * GIB, bytes_per_second: 38 * MIB, message: '' },
      { id: 'dl-vae', title: 'wan2.2_vae.safetensors', status: 'paused', bytes: 120 * MIB, total: 1.4 * GIB, bytes_per_second: 0, message: '' },
    ],
    engines: {
      comfy: {
        installed: runtime('comfy-0.3.60', 'D:/Tessarin/runtimes/comfyui', '0.3.60'), starting: false,
        running: { info: { port: 8188 }, log: 'D:/Tessarin/logs/comfy.log' },
        versions: [runtime('comfy-0.3.60', 'D:/Tessarin/runtimes/comfyui', '0.3.60'), runtime('comfy-0.3.52', 'D:/Tessarin/runtimes/comfyui-old', '0.3.52')],
      },
      llama: { installed: runtime('llama-b6100', 'D:/Tessarin/runtimes/llama', 'b6100'), running: null, starting: false, versions: [runtime('llama-b6100', 'D:/Tessarin/runtimes/llama', 'b6100')] },
      tela: { installed: null, running: null, starting: false, versions: [] },
    },
    local_api: {
      enabled: false, port: 18640, running: false, error: null, keyPreview: 'sk-local-••••9f2a', modelId: 'qwen3-4b',
      openaiUrl: 'http://127.0.0.1:18640/v1', anthropicUrl: 'http://127.0.0.1:18640',
    },
    roots: { models: 'D:/Tessarin/models', runtimes: 'D:/Tessarin/runtimes', results: 'D:/Tessarin/results' },
    download_settings: demoDownloadDefaults(),
    download_defaults: demoDownloadDefaults(),
  }
}

const runtime = (id, root, version) => ({ id, root, program: `${root}/main`, version, managed: true })

const demoDownloadDefaults = () => ({
  connect_timeout_secs: 12, max_connections: 8, min_parallel_mib: 64, parallel: true, preferred_source: 'hugging_face',
  segment_mib: 16, segment_retries: 2, segment_timeout_secs: 90, single_timeout_minutes: 60,
})

export function demoReadiness(id) {
  if (id === 'wan-i2v') {
    return {
      resources: [
        { key: 'wan-2.2-5b', name: 'wan2.2_ti2v_5B_fp16.safetensors', status: 'missing', download_id: null },
        { key: 'wan-vae', name: 'wan2.2_vae.safetensors', status: 'ready' },
      ],
      node_packs: [{ id: 'wan-wrapper', name: 'ComfyUI-WanVideoWrapper', status: 'installed' }],
      blocker: null,
    }
  }
  return { resources: [{ key: 'main', name: '主模型', status: 'ready' }], node_packs: [], blocker: null }
}

const platformModel = (id, slot, name, bytes, sha256 = '') => ({
  model_id: id, slot_key: slot, kind: 'checkpoints', canonical_name: name, expected_name: name, required: true,
  sha256, size_bytes: bytes, license: '', sources: [],
})
export const demoPlatformWorkflows = () => [
  { id: 101, slug: 'sdxs-text', name: 'SDXS 文生图', version: '3', zip_size_bytes: 2 * MIB, zip_sha256: '9f2c…e1', installed_workflow_id: 'sdxs-text', installed_version: '3', update_available: false, models: [platformModel(1, '4.ckpt_name', 'sdxs-512-dreamshaper.safetensors', 1.2 * GIB)] },
  { id: 102, slug: 'wan-i2v', name: 'Wan 图生视频', version: '1', zip_size_bytes: 3 * MIB, zip_sha256: '51ab…07', installed_workflow_id: 'wan-i2v', installed_version: '1', update_available: false, models: [platformModel(2, '37.unet_name', 'wan2.2_ti2v_5B_fp16.safetensors', 9.3 * GIB)] },
  { id: 103, slug: 'flux-fill', name: 'Flux 局部重绘', version: '2', media: ['image'], zip_size_bytes: 4 * MIB, zip_sha256: '0d77…c3', installed_workflow_id: null, installed_version: null, update_available: false, models: [platformModel(3, '12.ckpt_name', 'flux1-fill-dev.safetensors', 11.9 * GIB), platformModel(4, '8.vae_name', 'sdxs-512-dreamshaper.safetensors', 1.2 * GIB)] },
]

export function demoAgent() {
  const sessions = [
    { id: 's-demo-1', title: '排查视频生成失败', updated_at: Date.now() - 600000 },
    { id: 's-demo-2', title: '整理本机模型', updated_at: Date.now() - 7200000 },
  ]
  const events = [
    { id: 1, type: 'user', text: '请查询最新的本机工作流任务并告诉我状态。' },
    { id: 2, type: 'assistant', text: '最新的任务 job-0003（Tela H3 参考生视频）正在生成，已完成 12/20 步；job-0001 因显存不足失败，可以降低分辨率后重跑。' },
  ]
  return { sessions, events }
}

export function demoMonitorSample(now = Date.now()) {
  const wave = (Math.sin(now / 4000) + 1) / 2
  return {
    timestamp_ms: now,
    cpu: { usage: 18 + wave * 30 },
    memory: { used: (28 + wave * 6) * GIB, total: 64 * GIB },
    disks: [{ mount: 'D:\\', label: '数据', read: 12 * MIB * wave, write: 3 * MIB }],
    networks: [{ name: '以太网', receive: 2.4 * MIB * wave, send: 180 * 1024 }],
    gpus: [
      {
        id: 'gpu0', label: '演示独立显卡 24GB', utilization: 20 + wave * 60,
        memory_used: (6 + wave * 10) * GIB, memory_total: 24 * GIB, shared_used: 0.4 * GIB, temperature_c: 52 + wave * 18,
      },
    ],
  }
}

// The preview's answers to the studio actions. What only the desktop can
// do is refused with the same text as the rest of the preview.
export function createDemoStudio(now = () => Date.now()) {
  const snapshot = demoSnapshot(now())
  let counter = 3
  const refuse = () => Promise.reject(new Error(NO_BRIDGE))
  const answer = (value) => Promise.resolve(deepCopy(value))

  function advance() {
    for (const job of snapshot.jobs) {
      if (job.status !== 'running' || !job.progress) continue
      job.progress.current = Math.min(job.progress.total, job.progress.current + 1)
      if (job.progress.current < job.progress.total) continue
      job.status = 'completed'
      job.finished_at = now()
      job.outputs = [{ id: `out-${job.id}`, name: `${job.id}.png`, kind: 'image', path: `D:/Tessarin/results/${job.id}.png`, bytes: 2 * MIB, preview: swatchFor(job.id) }]
    }
  }
  const swatchFor = (id) => swatch(['#3a6df0', '#8a5cff', '#1f9d63'][id.length % 3])

  const actions = {
    snapshot: () => {
      advance()
      return answer(snapshot)
    },
    hardware: () => answer({ gpus: [{ name: '演示独立显卡 24GB', vram: 24 * GIB }] }),
    queue: ({ id, inputs }) => {
      counter += 1
      const job = {
        id: `job-${String(counter).padStart(4, '0')}`, workflow: { ...(snapshot.workflows.find((w) => w.id === id) || { id }) }, status: 'running', message: '', seed: String(inputs?.seed || 20240000 + counter),
        stage: '采样推理中', progress: { current: 0, total: Math.max(4, Number(inputs?.steps) || 4) }, created: now(), started_at: now(),
        request: inputs, outputs: [],
      }
      snapshot.jobs.unshift(job)
      return answer(job)
    },
    job: ({ id }) => {
      const job = snapshot.jobs.find((j) => j.id === id)
      return job ? answer(job) : Promise.reject(new Error('任务不存在'))
    },
    cancel: ({ id }) => {
      const job = snapshot.jobs.find((j) => j.id === id)
      if (job && job.status === 'running') job.status = 'canceled'
      return answer(job || null)
    },
    reconcile: () => answer(null),
    pause: ({ id }) => {
      const d = snapshot.downloads.find((x) => x.id === id)
      if (d) d.status = 'paused'
      return answer(null)
    },
    prepare: ({ id }) => {
      const d = snapshot.downloads.find((x) => x.id === id)
      if (d) d.status = 'running'
      return answer(null)
    },
    start_comfy: () => {
      snapshot.engines.comfy.running = { info: {}, log: '' }
      return answer({})
    },
    start_llama: ({ id }) => {
      snapshot.engines.llama.running = { info: { model_id: id, context: 2048, cpu: false }, log: '' }
      return answer({})
    },
    stop_engine: ({ kind }) => {
      if (snapshot.engines[kind]) snapshot.engines[kind].running = null
      return answer(null)
    },
    local_api_configure: ({ enabled, port }) => {
      Object.assign(snapshot.local_api, { enabled, port, running: enabled })
      return answer(snapshot.local_api)
    },
    download_settings_save: ({ settings }) => {
      snapshot.download_settings = { ...snapshot.download_settings, ...settings }
      return answer(snapshot.download_settings)
    },
    workflow_dependencies: ({ id }) => answer(demoReadiness(id)),
    workflow_node_lookup: () => answer({ items: [] }),
    model_cleanup_preview: () =>
      answer({ items: [{ id: 'old-1', path: 'C:/旧目录/models/sd15.safetensors', size: 2 * GIB, cleanable: true }] }),
    expand_h3_prompt: ({ prompt }) => answer({ prompt: `${prompt}，电影感光影，稳定镜头`, source: 'rules' }),
  }
  return (action, args = {}) => (actions[action] ? actions[action](args || {}) : refuse())
}
