// Every error the owner sees passes through here, so a typed developer key
// can never reach the screen, even when the backend echoes it back.
export const MASK = '••••'
export const MAX_ERROR_CHARS = 300

function messageOf(error) {
  if (error == null) return ''
  if (typeof error === 'string') return error
  if (typeof error.message === 'string') return error.message
  if (typeof error.error === 'string') return error.error
  const text = String(error)
  return text === '[object Object]' ? '' : text
}

export function normalizeError(error, fallback = '', secret = '') {
  let text = messageOf(error)
  const key = typeof secret === 'string' ? secret.trim() : ''
  if (key) text = text.split(key).join(MASK)
  text = text.trim()
  // Cut by code points so a surrogate pair is never split.
  const chars = Array.from(text)
  if (chars.length > MAX_ERROR_CHARS) text = chars.slice(0, MAX_ERROR_CHARS).join('')
  return text || fallback
}

// A peer's own words (a platform's English message) come after a Chinese
// sentence that says who answered; a text already in the owner's words
// stays as it is.
export function afterLead(text, lead) {
  const t = String(text ?? '')
  return t && t.codePointAt(0) < 0x80 ? `${lead}${t}` : t
}

export function buildAskAiPrompt(context, errorText, extra) {
  const lines = [`我在Tessarin「${context}」遇到以下报错，请帮我排查原因并给出具体的解决步骤：`]
  if (errorText) lines.push('', `报错信息：${errorText}`)
  if (extra) lines.push('', `补充上下文：${extra}`)
  return lines.join('\n')
}
