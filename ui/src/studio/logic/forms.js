// The run form: a workflow's fields, their labels and checks, the inputs queued, what a job ran with.
import { deepCopy } from './values.js'

// The mode `expand_h3_prompt` writes for: the run's Tela mode (the form's
// override, else the workflow's task), its audio variants taken as the
// plain ones; anything else is text to video.
const EXPANSION_MODES = ['t2v', 'i2v', 'fl2v', 'ref2v']
export function expansionMode(workflow, form) {
  const chosen = typeof form?.overrides?.mode === 'string' ? form.overrides.mode.trim() : ''
  const task = typeof workflow?.tela?.task === 'string' ? workflow.tela.task.trim() : ''
  const mode = (chosen || task).toLowerCase().replace(/a$/, '')
  return EXPANSION_MODES.includes(mode) ? mode : 't2v'
}
// `expand_h3_prompt` names who wrote the prompt: the local model or the rules.
export const EXPANDED_BY_LOCAL_MODEL = 'local_llm'

// Built-in templates bind the general form; a Tela workflow reads it
// directly; an imported ComfyUI workflow takes only its own run fields,
// set through `overrides`.
export const TEMPLATE_WORKFLOWS = ['sdxs-text', 'sdxs-image']
const TELA_GENERAL = ['prompt', 'negative', 'width', 'height', 'steps', 'seed', 'frames', 'step_cache', 'vram_budget', 'ref_images']
export function formPlan(workflow) {
  if (!workflow) return { general: [], fields: [] }
  const fields = (Array.isArray(workflow.fields) ? workflow.fields : []).filter((f) => f && typeof f.key === 'string' && f.key)
  if (TEMPLATE_WORKFLOWS.includes(workflow.id)) {
    const general = ['prompt', 'negative', 'width', 'height', 'steps', 'seed']
    if (workflow.id === 'sdxs-image') general.push('denoise', 'image')
    return { general, fields: [] }
  }
  if (workflow.engine === 'tela') return { general: [...TELA_GENERAL], fields: labelFields(fields) }
  return { general: [], fields: labelFields(fields) }
}

const RESOURCE_KINDS = ['checkpoints', 'loras', 'vae', 'diffusion_models', 'text_encoders', 'clip_vision', 'controlnet', 'upscale_models', 'vae_approx']
export const MEDIA_FIELD_KINDS = {
  image: ['png', 'jpg', 'jpeg', 'webp'], video: ['mp4', 'mov', 'webm'], audio: ['mp3', 'wav', 'flac', 'ogg', 'm4a'],
}
const INPUT_LABELS = {
  text: '文本', tags: '风格标签', lyrics: '歌词', keyscale: '调式', language: '语言', timesignature: '拍号', bpm: 'BPM',
  reference_text: '参考文本', speakers: '说话人', speed: '语速', width: '宽', height: '高', steps: '步数',
  batch_size: '批量', length: '长度', cfg: 'CFG', denoise: '重绘强度', strength_model: 'LoRA 模型强度',
  strength_clip: 'LoRA CLIP 强度', ckpt_name: '模型', lora_name: 'LoRA', vae_name: 'VAE', unet_name: '扩散模型',
  clip_name: '文本编码器', clip_name1: '文本编码器 1', clip_name2: '文本编码器 2', clip_name3: '文本编码器 3',
  clip_name4: '文本编码器 4', control_net_name: 'ControlNet', model_name: '放大模型', tiny_vae: '预览 VAE',
  checkpoint: '模型', audio_codec: '音频编解码器', image: '图片', video: '视频', file: '视频', audio: '音频',
  reference_audio: '参考音频',
}
// The input a field takes: text, a number, a seed, a choice of library
// files, or a media file from the dialog.
export function fieldControl(field) {
  if (MEDIA_FIELD_KINDS[field?.kind]) return 'file'
  if (RESOURCE_KINDS.includes(field?.kind)) return 'choice'
  if (field?.kind === 'integer' || field?.kind === 'number' || field?.kind === 'duration') return 'number'
  if (field?.kind === 'seed') return 'seed'
  return 'text'
}
export function fieldLabel(field) {
  if (field.kind === 'text' && field.role === 'positive') return '提示词'
  if (field.kind === 'text' && field.role === 'negative') return '反向提示词'
  if (field.kind === 'seed') return '种子'
  if (field.kind === 'duration') return '时长（秒）'
  if (field.label) return field.label
  const speaker = /^speaker_audio_(\d)$/.exec(field.input || '')
  if (speaker) return `说话人 ${speaker[1]} 音频`
  return INPUT_LABELS[field.input] || field.input || field.key
}
// Labels that would repeat name their node too. The prompt and the
// negative prompt come first: the rest only tunes them.
function labelFields(fields) {
  const labelled = fields.map((f) => ({ ...f, label: fieldLabel(f), control: fieldControl(f) }))
  const count = {}
  for (const f of labelled) count[f.label] = (count[f.label] || 0) + 1
  return promptFirst(labelled.map((f) => (count[f.label] > 1 ? { ...f, label: `${f.label} · 节点 ${f.node}` } : f)))
}
const PROMPT_ROLES = ['positive', 'negative']
function promptFirst(fields) {
  const rank = (f) => {
    const at = f.kind === 'text' ? PROMPT_ROLES.indexOf(f.role) : -1
    return at < 0 ? PROMPT_ROLES.length : at
  }
  return fields.map((f, i) => [rank(f), i, f]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(([, , f]) => f)
}

// The value a run field will run with: the owner's override, else the graph's.
export const fieldValue = (field, overrides) => (overrides && field.key in overrides ? overrides[field.key] : field.value)

const sizeOk = (v) => Number.isInteger(v) && v >= 64 && v <= 4096 && v % 8 === 0
const SEED_TEXT = /^\+?\d+$/
// What the page refuses before sending, in the owner's words; '' when the
// form can be sent.
export function formProblem(plan, form) {
  const has = (k) => plan.general.includes(k)
  if (has('prompt') && !String(form.prompt ?? '').trim()) return '请输入提示词'
  if (has('width') || has('height')) {
    for (const [key, label] of [['width', '宽'], ['height', '高']]) {
      const v = form[key]
      if (v === null || v === undefined || v === '' || !Number.isFinite(Number(v))) return `请填写${label}`
      if (!sizeOk(Number(v))) return '尺寸须为 64–4096 之间的 8 的倍数'
    }
  }
  if (has('steps') && !(Number.isInteger(form.steps) && form.steps >= 1)) return '步数须为正整数'
  if (has('seed') && String(form.seed ?? '').trim() && !SEED_TEXT.test(String(form.seed).trim())) return '种子必须是非负整数'
  if (has('frames') && form.frames !== null && form.frames !== undefined && !(Number.isInteger(form.frames) && form.frames >= 1)) return '帧数须为正整数'
  if (has('image') && !form.image) return '请选择参考图'
  for (const f of plan.fields) {
    const v = fieldValue(f, form.overrides)
    if (f.control === 'text' && f.role === 'positive' && !String(v ?? '').trim()) return `请输入${f.label}`
    if (f.control === 'number' && !(typeof v === 'number' && Number.isFinite(v))) return `「${f.label}」须为数字`
    if (f.control === 'number' && f.kind === 'integer' && !(Number.isInteger(v) && v >= 0)) return `「${f.label}」须为非负整数`
    if (f.control === 'seed' && !SEED_TEXT.test(String(v ?? '').trim())) return '种子必须是非负整数'
  }
  return ''
}

// The inputs a job is queued with: the general values the workflow binds
// and the overrides of its own fields, nothing else.
export function planInputs(plan, form) {
  const inputs = {}
  for (const key of plan.general) {
    if (form[key] !== undefined) inputs[key] = deepCopy(form[key])
  }
  if (typeof inputs.seed === 'string') inputs.seed = inputs.seed.trim()
  const keys = new Set(plan.fields.map((f) => f.key))
  const overrides = {}
  for (const [key, value] of Object.entries(form.overrides || {})) {
    if (keys.has(key) && value !== '' && value !== null && value !== undefined) overrides[key] = deepCopy(value)
  }
  inputs.overrides = overrides
  return inputs
}

// What a job ran with: the request's own values and each override under
// its field's label.
const REQUEST_LABELS = {
  prompt: '提示词', negative: '反向提示词', width: '宽', height: '高', steps: '步数', seed: '种子', frames: '帧数',
  denoise: '重绘强度', strength: 'LoRA 强度', clip_strength: 'CLIP 强度', checkpoint: '模型', lora: 'LoRA', image: '参考图',
  first_frame: '首帧', last_frame: '尾帧', step_cache: '步缓存', vram_budget: '显存预算', audio_mode: '音频模式', audio_format: '音频格式',
}
// A model of the library is named by its file, not its id.
export function jobParameters(job, workflow, models = []) {
  const request = job?.request || {}
  const rows = []
  const named = (value) => (Array.isArray(models) && models.find((m) => m?.id === value)?.name) || String(value)
  for (const [key, value] of Object.entries(request)) {
    if (key === 'overrides' || key === 'seed' || value === '' || value === null || value === 0) continue
    if (Array.isArray(value)) {
      if (value.length && value.every((v) => typeof v === 'string')) rows.push([REQUEST_LABELS[key] || key, value.join('、')])
      continue
    }
    if (typeof value !== 'object') rows.push([REQUEST_LABELS[key] || key, named(value)])
  }
  const fields = formPlan(workflow || (typeof job?.workflow === 'object' ? job.workflow : null)).fields
  for (const [key, value] of Object.entries(request.overrides || {})) {
    const label = fields.find((f) => f.key === key)?.label || key
    rows.push([label, typeof value === 'object' ? JSON.stringify(value) : String(value)])
  }
  return rows
}
