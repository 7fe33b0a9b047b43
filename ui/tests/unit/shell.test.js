import { describe, expect, it, vi } from 'vitest'
import { createShell } from '../../src/shell.js'

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

function fakeClient(overrides = {}) {
  return {
    preview: true,
    status: vi.fn(),
    queue: vi.fn(() => Promise.resolve({ reachable: true, queue_running: 0, queue_pending: 0 })),
    history: vi.fn(() => Promise.resolve({ items: [], summary: null })),
    setSharing: vi.fn(),
    start: vi.fn(),
    benchmarkCases: vi.fn(() => Promise.resolve(null)),
    ...overrides,
  }
}

const status = (patch) => ({
  running: true, bound: true, configured: true, sharing: true, state: 'ready',
  device_id: 'd1', comfy_url: 'http://127.0.0.1:8188', base_url: '', ...patch,
})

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

  it('sends the owner to the benchmark when no workflow is unlocked', async () => {
    const client = fakeClient()
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.status = status({ running: false, state: 'stopped' })
    shell.state.benchmark = { summary: { total_cases: 2, can_dispatch: false } }
    await shell.primary('start')
    expect(client.start).not.toHaveBeenCalled()
    expect(shell.state.view).toBe('benchmark')
    expect(shell.state.error).toBe('接单前请先完成至少一个平台工作流的算力达标评估。')
  })

  it('drops a history answer for a device that changed and reads again', async () => {
    const client = fakeClient()
    const first = deferred()
    client.history.mockReturnValueOnce(first.promise)
    client.history.mockResolvedValueOnce({ items: [{ attempt_id: 'new' }], summary: null })
    client.status.mockResolvedValueOnce(status({ device_id: 'd1' }))
    const shell = createShell({ client, isHidden: () => false, doc: null })
    await shell.readStatus()
    client.status.mockResolvedValueOnce(status({ device_id: 'd2' }))
    await shell.readStatus()
    first.resolve({ items: [{ attempt_id: 'old' }], summary: null })
    await flush()
    await flush()
    expect(client.history).toHaveBeenCalledTimes(2)
    expect(shell.state.history.items).toEqual([{ attempt_id: 'new' }])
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

  it('skips reads while the page is hidden', async () => {
    const client = fakeClient({ status: vi.fn(() => Promise.resolve(status())) })
    const shell = createShell({ client, isHidden: () => true, doc: null })
    shell.tick()
    await flush()
    expect(client.status).not.toHaveBeenCalled()
    expect(client.queue).not.toHaveBeenCalled()
  })

  it('turns a failed queue probe into an unreachable one', async () => {
    const client = fakeClient({ queue: vi.fn(() => Promise.reject(new Error(''))) })
    const shell = createShell({ client, isHidden: () => false, doc: null })
    shell.state.status = status()
    await shell.probeQueue()
    expect(shell.state.queue).toEqual({
      reachable: false, queue_running: null, queue_pending: null, error: '暂时无法读取本机队列。',
    })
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
