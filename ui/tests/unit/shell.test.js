import { afterEach, describe, expect, it, vi } from 'vitest'
import { effect } from 'vue'
import { createShell } from '../../src/shell.js'
import { deferred } from './helpers.js'
import { recordedReply, withChanges } from './recorded.js'


const flush = () => new Promise((r) => setTimeout(r, 0))

function fakeClient(overrides = {}) {
  return {
    preview: true,
    status: vi.fn(),
    queue: vi.fn(() => Promise.resolve(queueProbe(0))),
    history: vi.fn(() => Promise.resolve(recordedReply('get_order_history', 'paused'))),
    setSharing: vi.fn(),
    start: vi.fn(),
    benchmarkCases: vi.fn(() => Promise.resolve(null)),
    ...overrides,
  }
}

// The back end's status of a bound machine, its worker running.
const status = (changes) => withChanges(recordedReply('get_agent_status', 'bound'), {
  running: true, state: 'ready', device_id: 'd1', base_url: '', ...changes,
})
// The recorded history of one finished order, under the attempt id a case names.
const recordedHistory = recordedReply('get_order_history', 'ready')
const historyOf = (attempt, summary = {}) => withChanges(recordedHistory, {
  items: [withChanges(recordedHistory.items[0], { attempt_id: attempt })],
  summary: withChanges(recordedHistory.summary, summary),
})
// The recorded probe of the local ComfyUI queue, answering with `active` running.
const queueProbe = (active) =>
  withChanges(recordedReply('get_comfy_queue', 'fresh'), { reachable: true, queue_running: active, queue_pending: 0, error: null })

describe('shell ordering rules', () => {
  it('drops a status read that an action overtook', async () => {
    const client = fakeClient()
    const shell = createShell({ client, isHidden: () => false, doc: null })
    const slowRead = deferred()
    client.status.mockReturnValueOnce(slowRead.promise)
    const read = shell.readStatus()
    client.setSharing.mockResolvedValue(status({ sharing: false, state: 'paused' }))
    client.status.mockReturnValue(new Promise(() => {}))
    await shell.setSharing(false)
    slowRead.resolve(status({ sharing: true }))
    await read
    expect(shell.state.status.sharing).toBe(false)
    expect(shell.state.notice).toBe('已暂停本机接单。')
  })

  it('masks the typed key in an action error and falls back when empty', async () => {
    const client = fakeClient({ status: vi.fn(() => new Promise(() => {})) })
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.form.developerKey = 'sk-secret'
    client.start.mockRejectedValueOnce('Key sk-secret 无效')
    await shell.start()
    expect(shell.state.error).toBe('Key •••• 无效')
    client.start.mockRejectedValueOnce('')
    await shell.start()
    expect(shell.state.error).toBe('操作未完成，请刷新设备状态后重试。')
  })

  it.each([
    // kind, status, where the owner lands, the call made
    ['start', { running: false, state: 'stopped' }, 'benchmark', null],
    ['resume', { sharing: false, state: 'paused' }, 'benchmark', null],
    ['pause', {}, 'overview', 'setSharing'],
    ['bind', { configured: false, bound: false, state: 'unbound' }, 'binding', null],
  ])('gates only taking orders on the benchmark (%s)', async (kind, patch, view, call) => {
    const client = fakeClient({ setSharing: vi.fn(() => Promise.resolve(status({ sharing: false }))) })
    client.status.mockReturnValue(new Promise(() => {}))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.status = status(patch)
    shell.state.benchmark = { summary: { total_cases: 2, can_dispatch: false } }
    await shell.primary(kind)
    expect(client.start).not.toHaveBeenCalled()
    expect(shell.state.view).toBe(view)
    if (call) expect(client[call]).toHaveBeenCalledWith(false)
    const gated = view === 'benchmark'
    expect(shell.state.gateReason).toBe(gated ? '接单前请先完成至少一个平台工作流的算力达标评估。' : '')
    expect(shell.state.error).toBe('')
  })

  it('drops a history answer for a device that changed and reads again', async () => {
    const client = fakeClient()
    const first = deferred()
    client.history.mockReturnValueOnce(first.promise)
    client.history.mockResolvedValueOnce(historyOf('new'))
    client.status.mockResolvedValueOnce(status({ device_id: 'd1' }))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.readStatus()
    client.status.mockResolvedValueOnce(status({ device_id: 'd2' }))
    await shell.readStatus()
    first.resolve(historyOf('old'))
    await flush()
    await flush()
    expect(client.history).toHaveBeenCalledTimes(2)
    expect(shell.state.history.items).toEqual(historyOf('new').items)
  })

  it('reads the history when an attempt ends and re-probes on a new ComfyUI address', async () => {
    const client = fakeClient()
    const shell = createShell({ client, isHidden: () => false, doc: null })
    client.status.mockResolvedValueOnce(status({ active_attempt: { attempt_id: 'a1', phase: 'submitted' } }))
    await shell.readStatus()
    await flush()
    expect(client.history).toHaveBeenCalledTimes(1)
    client.status.mockResolvedValueOnce(status({ comfy_url: 'http://127.0.0.1:9000' }))
    shell.state.queue = { reachable: true }
    await shell.readStatus()
    await flush()
    expect(client.history).toHaveBeenCalledTimes(2)
    expect(client.queue).toHaveBeenCalledTimes(1)
  })

  it('keeps the shown status and queue while the answers repeat', async () => {
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status())) })
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.readStatus()
    await shell.probeQueue()
    const [shownStatus, shownQueue] = [shell.state.status, shell.state.queue]
    await shell.readStatus()
    await shell.probeQueue()
    expect(shell.state.status).toBe(shownStatus)
    expect(shell.state.queue).toBe(shownQueue)
    client.status.mockResolvedValueOnce(status({ state: 'paused' }))
    client.queue.mockResolvedValueOnce(queueProbe(1))
    await shell.readStatus()
    await shell.probeQueue()
    expect(shell.state.status.state).toBe('paused')
    expect(shell.state.queue.queue_running).toBe(1)
  })

  it('renders again only what reads a field that changed', async () => {
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status({ updated_at: 't1', reason: 'x' }))) })
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.readStatus()
    let renders = 0
    const stop = effect(() => {
      renders += 1
      return [shell.state.status.state, shell.state.status.sharing, shell.state.status.active_attempt]
    })
    // Each heartbeat gives a new `updated_at`, which the page does not show.
    for (const [answer, rendered] of [
      [status({ updated_at: 't2', reason: 'x' }), 1],
      [status({ updated_at: 't3', reason: 'x' }), 1],
      [status({ updated_at: 't4', reason: 'x', state: 'paused' }), 2],
      [status({ updated_at: 't5', reason: 'x', state: 'paused', active_attempt: { attempt_id: 'a1' } }), 3],
      [status({ updated_at: 't6', reason: 'x', state: 'paused', active_attempt: { attempt_id: 'a1' } }), 3],
    ]) {
      client.status.mockResolvedValueOnce(answer)
      await shell.readStatus()
      expect(renders).toBe(rendered)
      expect(JSON.parse(JSON.stringify(shell.state.status))).toEqual(answer)
    }
    // A field the new answer lacks is gone from the shown status.
    const { reason, ...without } = status({ updated_at: 't7' })
    client.status.mockResolvedValueOnce(without)
    await shell.readStatus()
    expect('reason' in shell.state.status).toBe(false)
    expect(shell.state.status.updated_at).toBe('t7')
    stop.effect.stop()
  })

  it('renders the earnings again only when the history read changed them', async () => {
    const summary = { today_earning_minor: 5, total_earning_minor: 9 }
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status())) })
    client.history.mockResolvedValue(historyOf('a1', summary))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.readStatus()
    await flush()
    let renders = 0
    const stop = effect(() => {
      renders += 1
      return [shell.state.history.summary?.total_earning_minor, shell.state.history.items.length]
    })
    await shell.readHistory()
    expect(renders).toBe(1)
    client.history.mockResolvedValueOnce(historyOf('a1', { ...summary, total_earning_minor: 12 }))
    await shell.readHistory()
    expect(renders).toBe(2)
    expect(shell.state.history.summary.total_earning_minor).toBe(12)
    stop.effect.stop()
  })

  it('skips reads while the page is hidden', async () => {
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status())) })
    const shell = createShell({ client, isHidden: () => true, doc: null })
    shell.tick()
    await flush()
    expect(client.status).not.toHaveBeenCalled()
    expect(client.queue).not.toHaveBeenCalled()
  })

  it.each([
    ['a rejected probe', () => Promise.reject(new Error(''))],
    ['an answer that is no probe', () => Promise.resolve(null)],
  ])('turns %s into an unreachable one', async (_, answer) => {
    const client = fakeClient({ queue: vi.fn(answer) })
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.status = status()
    await shell.probeQueue()
    expect(shell.state.queue).toEqual({
      reachable: false, queue_running: null, queue_pending: null, error: '暂时无法读取本机队列。',
    })
  })

  it('asks again at once when the ComfyUI address changed during a probe', async () => {
    const first = deferred()
    const client = fakeClient()
    client.queue.mockReturnValueOnce(first.promise)
    client.queue.mockResolvedValueOnce(queueProbe(1))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.status = status()
    const probe = shell.probeQueue()
    client.status.mockResolvedValueOnce(status({ comfy_url: 'http://127.0.0.1:9000' }))
    await shell.readStatus()
    first.reject(new Error('old address'))
    await probe
    await flush()
    expect(client.queue).toHaveBeenCalledTimes(2)
    expect(shell.state.queue).toMatchObject({ reachable: true, queue_running: 1 })
  })

  it('clears an action notice when the owner turns to another page', async () => {
    const client = fakeClient({ setSharing: vi.fn(() => Promise.resolve(status({ sharing: true }))) })
    client.status.mockReturnValue(new Promise(() => {}))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.setSharing(true)
    expect(shell.state.notice).toBe('已开启本机接单。')
    shell.selectView('overview')
    expect(shell.state.notice).toBe('已开启本机接单。')
    shell.selectView('history')
    shell.selectView('overview')
    expect(shell.state.notice).toBe('')
    client.start.mockRejectedValueOnce('启动失败')
    await shell.start()
    await shell.openStudio('images')
    expect(shell.state.error).toBe('')
    // The binding lands the owner on the overview with its notice.
    shell.selectView('binding')
    shell.state.notice = '设备绑定已提交。'
    shell.selectView('overview', { keepNotices: true })
    expect(shell.state.notice).toBe('设备绑定已提交。')
  })

  it('hands an error to the assistant as one pending prompt', async () => {
    const shell = createShell({ client: fakeClient(), isHidden: () => false, doc: null })
    await shell.askAi('机主工作台操作', '启动失败')
    expect(shell.state.view).toBe('studio')
    expect(shell.state.studioPage).toBe('chat')
    const taken = shell.takePendingPrompt()
    expect(taken.prompt).toContain('报错信息：启动失败')
    expect(shell.takePendingPrompt()).toBeNull()
  })
})

describe('the once-a-second tick', () => {
  afterEach(() => vi.useRealTimers())

  it('lands just after the uptime changes its second, with what the page redraws', async () => {
    vi.useFakeTimers({ now: Date.parse('2025-01-01T12:00:00.000Z') })
    let hidden = false
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status({ started_at: '2025-01-01T11:56:00.437Z' }))) })
    const shell = createShell({ client, isHidden: () => hidden, doc: null })
    const ticks = []
    shell.onTick((now) => ticks.push([now, client.status.mock.calls.length]))
    await shell.mount()
    await vi.advanceTimersByTimeAsync(4000)
    // 12:00:00.452, .. 03.452: each 15 ms after the uptime's change, and each
    // before the tick's own status read.
    expect(ticks.map(([t]) => t % 1000)).toEqual([452, 452, 452, 452])
    expect(ticks.map(([t], i) => (i ? t - ticks[i - 1][0] : 1000))).toEqual([1000, 1000, 1000, 1000])
    expect(ticks.map(([, reads]) => reads)).toEqual([1, 2, 3, 4])
    hidden = true
    await vi.advanceTimersByTimeAsync(3000)
    expect(ticks).toHaveLength(4)
    hidden = false
    shell.unmount()
    await vi.advanceTimersByTimeAsync(3000)
    expect(ticks).toHaveLength(4)
  })
})
