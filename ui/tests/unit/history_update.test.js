import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { filterByTab, formatMinor, formatRateAsPercent, itemAmount, orderState, summaryCards, tabCounts } from '../../src/logic/history.js'
import { createUpdateScheduler, updateDecision } from '../../src/logic/update.js'
import { filterLogs, eventLabel } from '../../src/logic/logs.js'
import { recordedReply, withChanges } from './recorded.js'

describe('order history', () => {
  // The recorded finished order, in the state a case needs; an order not
  // delivered yet has no job state.
  const history = recordedReply('get_order_history', 'ready')
  const order = (changes) => withChanges(history.items[0], changes)
  it.each([
    [order({ state: 'accepted', job_state: 'succeeded' }), '已验收', 'good'],
    [order({ state: 'accepted', job_state: 'failed' }), '交付失败', 'warn'],
    [order({ state: 'expired', job_state: undefined }), '已超时', 'warn'],
    [order({ state: 'leased', job_state: undefined }), '已领单', 'muted'],
    [order({ state: 'mystery', job_state: undefined }), '状态待更新', 'muted'],
  ])('state of %j', (item, label, tone) => {
    expect(orderState(item)).toMatchObject({ label, tone })
  })

  it.each([
    [0, '¥0.00'],
    [5, '¥0.05'],
    [1234, '¥12.34'],
    [123456789, '¥1,234,567.89'],
    [-250, '-¥2.50'],
    [undefined, '—'],
  ])('amount %s', (minor, text) => {
    expect(formatMinor(minor)).toBe(text)
  })

  it.each([
    [order({ amount_minor: 880 }), '¥8.80'],
    [order({ amount_minor: null }), '待入账'],
    [order({ job_state: 'failed', amount_minor: null }), '—'],
    [order({ state: 'leased', job_state: undefined, amount_minor: null }), '—'],
  ])('item amount %j', (item, text) => {
    expect(itemAmount(item)).toBe(text)
  })

  const items = [
    order({}),
    order({ job_state: 'failed' }),
    order({ state: 'leased', job_state: undefined }),
    order({ state: 'submitted', job_state: undefined }),
    order({ state: 'released', job_state: undefined }),
    order({ state: 'expired', job_state: undefined }),
  ]

  it('counts and filters the tabs', () => {
    expect(tabCounts(items)).toEqual({ all: 6, accepted: 1, active: 2, other: 3 })
    expect(filterByTab(items, 'other').map((i) => i.state)).toEqual(['accepted', 'released', 'expired'])
  })

  it('shows a missing summary as dashes and a present one with defaults', () => {
    expect(summaryCards(null).every((c) => c.value === '—')).toBe(true)
    // A summary without some of its members takes their defaults.
    const summary = withChanges(history.summary, { total_earning_minor: 12345, acceptance_rate: 0.975, paid_minor: undefined, credit_score: undefined })
    const cards = Object.fromEntries(summaryCards(summary).map((c) => [c.key, c.value]))
    expect(cards.total_earning_minor).toBe('¥123.45')
    expect(cards.paid_minor).toBe('¥0.00')
    expect(cards.credit_score).toBe('0')
    expect(cards.acceptance_rate).toBe('97.5%')
    expect(formatRateAsPercent(98)).toBe('98.0%')
  })
})

describe('runtime logs', () => {
  // The recorded entry that names its task (its message without the id,
  // so a search finds it by the id alone), one without, and an event this
  // page does not know.
  const recorded = recordedReply('get_runtime_logs', 'task_log')
  const shared = recorded.find((e) => e.event === 'sharing_enabled')
  const entries = [
    shared,
    withChanges(recorded.find((e) => e.task_id), { message: 'OOM on node 7' }),
    withChanges(shared, { level: 'error', event: 'brand_new', message: 'x' }),
  ]
  it.each([
    [{ level: 'all', search: '' }, 3],
    [{ level: 'warn', search: '' }, 1],
    [{ level: 'all', search: 'oom' }, 1],
    [{ level: 'all', search: 'TASK-A-1' }, 1],
    [{ level: 'all', search: '开启接单' }, 1],
    [{ level: 'all', search: '接单服务运行事件' }, 1],
    [{ level: 'info', search: 'oom' }, 0],
  ])('filter %j', (filters, n) => {
    expect(filterLogs(entries, filters)).toHaveLength(n)
  })
  it('labels unknown events generically', () => {
    expect(eventLabel('brand_new')).toBe('接单服务运行事件')
  })
})

describe('update decision', () => {
  // The recorded update 0.2.0 under each mode.
  const info = (mode, changes = {}) => withChanges(recordedReply('check_app_update', 'bound'), { update_mode: mode, ...changes })
  it.each([
    ['force installs at once', info('force'), {}, 'open-and-install'],
    ['recommended opens', info('recommended'), {}, 'open'],
    ['dismissed recommended stays shut', info('recommended'), { dismissedVersion: '0.2.0' }, 'none'],
    ['manual check reopens a dismissed one', info('recommended'), { manual: true, dismissedVersion: '0.2.0' }, 'open'],
    ['optional stays shut', info('optional'), {}, 'none'],
    ['optional opens on a manual check', info('optional'), { manual: true }, 'open'],
    ['no download address', info('force', { download_url: '' }), {}, 'none'],
    ['latest on a manual check', info('optional', { has_update: false }), { manual: true }, 'latest'],
  ])('%s', (_name, result, opts, decision) => {
    expect(updateDecision(result, opts)).toBe(decision)
  })
})

describe('update timing', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function scheduler(blocked = () => false) {
    const check = vi.fn()
    const s = createUpdateScheduler({ check, isBlocked: blocked, now: () => Date.now(), timers: globalThis })
    return { s, check }
  }

  it('checks 3 s after mount and then every 120 s', () => {
    const { s, check } = scheduler()
    s.start()
    vi.advanceTimersByTime(2999)
    expect(check).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(check).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(120000)
    expect(check).toHaveBeenCalledTimes(2)
    s.stop()
    vi.advanceTimersByTime(600000)
    expect(check).toHaveBeenCalledTimes(2)
  })

  it('throttles focus and visibility to one check per 30 s', () => {
    const { s, check } = scheduler()
    s.start()
    vi.advanceTimersByTime(3000)
    expect(s.wake()).toBe(false)
    vi.advanceTimersByTime(29999)
    expect(s.wake()).toBe(false)
    vi.advanceTimersByTime(1)
    expect(s.wake()).toBe(true)
    expect(check).toHaveBeenCalledTimes(2)
    // An address change is not throttled.
    expect(s.addressChanged()).toBe(true)
    s.stop()
  })

  it('never checks while blocked', () => {
    let blocked = true
    const { s, check } = scheduler(() => blocked)
    s.start()
    vi.advanceTimersByTime(130000)
    expect(s.addressChanged()).toBe(false)
    expect(check).not.toHaveBeenCalled()
    blocked = false
    expect(s.wake()).toBe(true)
    s.stop()
  })
})
