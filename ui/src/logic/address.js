// Address rules of the binding form. The backend normalises again; these
// checks only give the owner an early, field-level answer.
export const DEFAULT_COMFY_URL = 'http://127.0.0.1:8188'
export const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]']

export const PLATFORM_URL_MESSAGE = '请输入平台的 HTTPS 地址，例如 https://platform.example.com。'
export const COMFY_URL_MESSAGE = '请输入本机地址，例如 http://127.0.0.1:8188。'

export function checkAddress(text, { loopbackOnly = false } = {}) {
  const raw = typeof text === 'string' ? text.trim() : ''
  if (!raw) return false
  let url
  try {
    url = new URL(raw)
  } catch {
    return false
  }
  if (url.username || url.password) return false
  // URL drops an empty "?" or "#", so look at the text as well.
  if (url.search || url.hash || raw.includes('?') || raw.includes('#')) return false
  if (url.pathname !== '/') return false
  if (!url.hostname) return false
  const loopback = LOOPBACK_HOSTS.includes(url.hostname.toLowerCase())
  if (loopbackOnly && !loopback) return false
  if (url.protocol === 'https:') return true
  return url.protocol === 'http:' && loopback
}

export const isPlatformUrl = (text) => checkAddress(text)
export const isComfyUrl = (text) => checkAddress(text, { loopbackOnly: true })

// An address cut into what may be shortened and its port (with anything
// after it), so a narrow column drops the middle of the host, not the port.
export function splitAddress(text) {
  const raw = typeof text === 'string' ? text : ''
  const m = /^(.+?)(:\d{1,5}(?:\/.*)?)$/.exec(raw)
  return m ? { head: m[1], tail: m[2] } : { head: raw, tail: '' }
}
