// Sizes, rates, percentages, durations and times as the pages print them.

export const formatPercent = (value) =>
  value !== null && value !== '' && Number.isFinite(Number(value)) ? `${Number(value).toFixed(1)}%` : '—'
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']
// An unknown size (null) shows as unknown, never as 0 B.
export function formatBytes(value) {
  if (value === null || value === '') return '—'
  let n = Number(value)
  if (!Number.isFinite(n) || n < 0) return '—'
  let unit = 0
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024
    unit += 1
  }
  return `${n.toFixed(1)} ${UNITS[unit]}`
}
export const formatBytesPerSecond = (value) => (formatBytes(value) === '—' ? '—' : `${formatBytes(value)}/s`)

export function formatDuration(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000))
  if (!Number.isFinite(s)) return '—'
  const m = Math.floor(s / 60)
  return m ? `${m} 分 ${s % 60} 秒` : `${s} 秒`
}
export function formatTime(value) {
  if (!value) return '—'
  const date = typeof value === 'number' ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value)
  if (Number.isNaN(date.getTime())) return '—'
  const pad = (n) => String(n).padStart(2, '0')
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`
}
