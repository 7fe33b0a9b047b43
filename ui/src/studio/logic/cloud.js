// The cloud's address and key, saved download links, model forms, job rows and the assistant's provider.
import { CLOUD_DEFAULT_MODEL, CLOUD_JOB_STATUS, CLOUD_MEDIA_LIMITS, CLOUD_MODEL_CONTEXT_DEFAULT, CLOUD_SKIPPED_PARAMS, DEFAULT_CLOUD_ORIGIN, REMOTE_CONTEXT_DEFAULT } from '../constants.js'
import { deepCopy } from './values.js'

const isLoopback = (url) => /^https?:\/\/(localhost|127\.0\.0\.1|\[::1\])(:|\/|$)/i.test(url || '')
export function cloudAddress(stored, cloudOrigin) {
  if (stored) return stored
  if (cloudOrigin && !isLoopback(cloudOrigin)) return cloudOrigin
  return DEFAULT_CLOUD_ORIGIN
}
// What "save" of the cloud connection card sends: the typed key for
// 输入; no key for 只保存地址 and 选择, which keeps the stored one (选择
// then selects the account key). '' in `problem` when it can be sent.
export function connectionSave(card) {
  const baseUrl = String(card?.address || '').trim()
  if (!isHttpAddress(baseUrl)) return { problem: '请输入 http:// 或 https:// 开头的平台接口地址。' }
  const typed = card?.mode === 'input' ? String(card.key || '').trim() : ''
  if (card?.mode === 'input' && !typed) return { problem: '请输入云端 Key。' }
  if (card?.mode === 'select' && (card.keyId === null || card.keyId === undefined)) return { problem: '请先登录并选择一个账号 Key。' }
  return { problem: '', args: { baseUrl, developerKey: typed || null } }
}
// What the owner reads when a key was not taken ('' when it was): the
// account view of the attempt says why, and a key already in use is named
// as the one that stays.
export function keyRefusal(current, answer) {
  if (answer?.authorized) return ''
  const why = answer?.message || '云端 Key 未被接受'
  return current?.authorized ? `新的 Key 未保存，仍在使用原有 Key ${current.masked_key || ''}：${why}` : why
}
// `workflow_download_link`'s answer: queued, kept, or kept with a download
// that could not start (and why).
export function linkSaveOutcome(reply) {
  if (reply?.queued) return { notice: '已添加下载', error: '' }
  const why = typeof reply?.queue_error === 'string' ? reply.queue_error : ''
  return why ? { notice: '', error: `链接已保存，但下载未能开始：${why}` } : { notice: '链接已保存', error: '' }
}
export const isHttpAddress = (text) => /^https?:\/\/[^\s/]+/i.test((text || '').trim())

// The form of a cloud model: its defaults (the cloud's model list names
// them `params`), then each schema field's default or first option, without
// the fields the cloud itself fills.
export function cloudFormOf(model) {
  const params = {}
  const defaults = model?.params || {}
  for (const [key, value] of Object.entries(defaults)) {
    if (!CLOUD_SKIPPED_PARAMS.includes(key)) params[key] = deepCopy(value)
  }
  for (const field of model?.schema || []) {
    const key = field?.key
    if (!key || CLOUD_SKIPPED_PARAMS.includes(key)) continue
    if (field.default !== undefined) params[key] = deepCopy(field.default)
    else if (Array.isArray(field.options) && field.options.length) params[key] = deepCopy(field.options[0])
  }
  return params
}
export function cloudMediaLimits(model) {
  const limits = model?.limits || {}
  return {
    image: limits.image ?? CLOUD_MEDIA_LIMITS.image,
    video: limits.video ?? CLOUD_MEDIA_LIMITS.video,
    audio: limits.audio ?? CLOUD_MEDIA_LIMITS.audio,
  }
}
export const cloudModelType = (page) => (page === 'images' ? 'image' : 'video')
// The cloud studio keeps image jobs under "images".
export const cloudJobMode = (modelType) => (modelType === 'image' ? 'images' : 'video')
// A cloud job's row: its time, the file its first result was saved to, and
// its status's label, tag type and whether it has ended.
export function cloudJobRow(job) {
  const outputs = Array.isArray(job?.outputs) ? job.outputs : []
  const saved = outputs.find((o) => typeof o?.path === 'string' && o.path)
  const [label, tone, ended] = CLOUD_JOB_STATUS[job?.status] || [job?.status || '未知', 'info', false]
  return { ...job, createdAt: job?.created || null, outputPath: saved?.path || '', label, tone, ended }
}

// `base`: the cloud's chat base as the back end's provider reply names it.
export function cloudProviderArgs(base, model, context) {
  return {
    base_url: base,
    api_key: null,
    model: model || CLOUD_DEFAULT_MODEL,
    context: Number(context) > 0 ? Number(context) : CLOUD_MODEL_CONTEXT_DEFAULT,
  }
}
export const remoteContext = (value) => (Number(value) > 0 ? Number(value) : REMOTE_CONTEXT_DEFAULT)
// The provider reply's key: none, the owner's own (masked, and the origin
// it goes to) or the cloud's developer key; and the cloud's chat base.
export function providerKeyState(reply) {
  if (!reply || typeof reply !== 'object') return null
  const key = reply.has_api_key === true ? { masked: reply.api_key_masked || '', origin: reply.api_key_origin || '' } : null
  const cloudBase = typeof reply.cloud_base_url === 'string' ? reply.cloud_base_url : ''
  if (!key) return { key: null, text: '未保存 API Key', cloudBase }
  const text = reply.using_cloud_key === true
    ? `将使用机主工作台保存的开发者 Key（${key.masked}），只发往 ${key.origin}`
    : `已保存 API Key（${key.masked}），只发往 ${key.origin}；留空即继续使用。接口地址换到其他主机时需要重新填写`
  return { key, text, cloudBase }
}
