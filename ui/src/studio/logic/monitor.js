// The performance monitor's disks, rates, charts and window of samples.
import { MONITOR_MIN_DELAY_MS, MONITOR_PERIOD_MS, MONITOR_WINDOW_MS } from '../constants.js'
import { formatBytesPerSecond } from './format.js'

// A disk by its label and where it is mounted; either alone when that is all.
export function diskName(disk) {
  const mount = typeof disk?.mount === 'string' ? disk.mount : ''
  const label = typeof disk?.label === 'string' ? disk.label.trim() : ''
  if (label && mount && label !== mount) return `${label}（${mount}）`
  return mount || label || '—'
}

// A network's rates as the monitor shows them, each named.
export const networkRates = (network) => `接收 ${formatBytesPerSecond(network?.receive)} · 发送 ${formatBytesPerSecond(network?.send)}`

// A small chart of a figure over the kept samples: the points of an SVG
// polyline in a `width` × `height` box, oldest at the left; '' with fewer
// than two readings. `max` fixes the top (100 for percentages), else the
// largest reading is.
export function sparkline(samples, read, { width = 120, height = 28, max = null } = {}) {
  const points = (samples || []).map((s) => ({ t: s?.timestamp_ms, v: Number(read(s)) }))
    .filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v))
  if (points.length < 2) return ''
  const t0 = points[0].t
  const span = Math.max(1, points[points.length - 1].t - t0)
  const top = max ?? Math.max(...points.map((p) => p.v), 1)
  const y = (v) => height - (Math.max(0, Math.min(v, top)) / top) * height
  return points.map((p) => `${(((p.t - t0) / span) * width).toFixed(1)},${y(p.v).toFixed(1)}`).join(' ')
}

export const nextMonitorDelay = (tookMs) => Math.max(MONITOR_MIN_DELAY_MS, MONITOR_PERIOD_MS - tookMs)

export function appendSamples(samples, sample) {
  const last = samples[samples.length - 1]
  if (!sample || (last && !(sample.timestamp_ms > last.timestamp_ms))) return samples
  const next = [...samples, sample]
  const oldest = sample.timestamp_ms - MONITOR_WINDOW_MS
  return next.filter((s) => s.timestamp_ms >= oldest)
}
