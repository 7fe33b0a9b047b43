// Order history: states, amounts and the summary cards.

const ORDER_STATES = {
  accepted: ['已验收', 'good'],
  leased: ['已领单', 'muted'],
  submitted: ['执行中', 'muted'],
  released: ['已退回', 'muted'],
  expired: ['已超时', 'warn'],
  cancelled: ['已取消', 'muted'],
  failed: ['未通过', 'warn'],
  delivery_failed: ['交付失败', 'warn'],
}

export function orderStateKey(item) {
  if (item?.state === 'accepted' && item?.job_state === 'failed') return 'delivery_failed'
  return ORDER_STATES[item?.state] ? item.state : 'unknown'
}

export function orderState(item) {
  const key = orderStateKey(item)
  const [label, tone] = ORDER_STATES[key] || ['状态待更新', 'muted']
  return { key, label, tone }
}

const EARNING_STATES = { pending: '待结算', available: '可提现', paid: '已支付' }
export const earningLabel = (state) => (state ? EARNING_STATES[state] || state : '')

// Minor units to yuan with two decimals, in integer arithmetic so that large
// sums don't pick up float noise.
export function formatMinor(minor) {
  if (typeof minor !== 'number' || !Number.isFinite(minor)) return '—'
  const negative = minor < 0
  const abs = Math.abs(Math.trunc(minor))
  const yuan = Math.floor(abs / 100)
  const cents = String(abs % 100).padStart(2, '0')
  const grouped = String(yuan).replace(/\B(?=(\d{3})+(?!\d))/g, ',')
  return `${negative ? '-' : ''}¥${grouped}.${cents}`
}

export function itemAmount(item) {
  if (typeof item?.amount_minor === 'number') return formatMinor(item.amount_minor)
  return orderStateKey(item) === 'accepted' ? '待入账' : '—'
}

export const HISTORY_TABS = [
  { key: 'all', label: '全部' },
  { key: 'accepted', label: '已验收' },
  { key: 'active', label: '进行中' },
  { key: 'other', label: '未通过 / 已退回' },
]

export function tabOf(item) {
  const key = orderStateKey(item)
  if (key === 'accepted') return 'accepted'
  if (key === 'leased' || key === 'submitted') return 'active'
  return 'other'
}

export function tabCounts(items) {
  const counts = { all: 0, accepted: 0, active: 0, other: 0 }
  for (const item of items || []) {
    counts.all += 1
    counts[tabOf(item)] += 1
  }
  return counts
}

export const filterByTab = (items, tab) =>
  (items || []).filter((item) => tab === 'all' || tabOf(item) === tab)

export function formatRateAsPercent(rate) {
  if (typeof rate !== 'number' || !Number.isFinite(rate)) return '—'
  // The platform may send a fraction (0.97) or a percentage (97).
  const percent = rate <= 1 ? rate * 100 : rate
  return `${percent.toFixed(1)}%`
}

const count = (n) => (typeof n === 'number' ? String(n) : '—')

export function summaryCards(summary) {
  const s = summary || {}
  const money = (key) => (summary ? formatMinor(s[key] ?? 0) : '—')
  const num = (key) => (summary ? count(s[key] ?? 0) : '—')
  return [
    { key: 'total_earning_minor', label: '累计收益', value: money('total_earning_minor'), accent: true },
    { key: 'today_earning_minor', label: '今日收益', value: money('today_earning_minor') },
    { key: 'pending_minor', label: '待结算', value: money('pending_minor') },
    { key: 'available_minor', label: '可提现', value: money('available_minor') },
    { key: 'withdrawing_minor', label: '提现中', value: money('withdrawing_minor') },
    { key: 'paid_minor', label: '已支付', value: money('paid_minor') },
    { key: 'held_minor', label: '冻结中', value: money('held_minor') },
    { key: 'payout_count', label: '提现次数', value: num('payout_count') },
    { key: 'completed_orders', label: '累计完成', value: num('completed_orders') },
    { key: 'today_completed_orders', label: '今日完成', value: num('today_completed_orders') },
    { key: 'device_completed_orders', label: '本机完成', value: num('device_completed_orders') },
    { key: 'acceptance_rate', label: '验收率', value: summary ? formatRateAsPercent(s.acceptance_rate ?? 0) : '—' },
    { key: 'credit_score', label: '信用分', value: num('credit_score') },
  ]
}

export function formatDateTime(value) {
  if (value == null || value === '') return '—'
  let ms = typeof value === 'number' ? value : /^\d+$/.test(value) ? Number(value) : Date.parse(value)
  if (!Number.isFinite(ms)) return '—'
  if (ms < 1e12) ms *= 1000
  const d = new Date(ms)
  const p = (n) => String(n).padStart(2, '0')
  return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}
