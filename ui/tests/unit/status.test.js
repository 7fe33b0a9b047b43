import { describe, expect, it } from 'vitest'
import {
  attemptProgress, elapsedOrigin, formatUptime, nextTickDelay, nextTipIndex, uptimePhase, phaseLabel, primaryAction, progressStep, queueLabel,
  statusRowKey, taskHeadline, CLAIMING_TIPS, NOT_READY_HINT,
} from '../../src/logic/status.js'
import { recordedReply, withChanges } from './recorded.js'

// The recorded progress of a job between its nodes: only ComfyUI's node
// counts, no step and no node running.
const nodesOnly = (completed, total) => withChanges(recordedReply('get_agent_status', 'saving').progress,
  { node: undefined, stage: undefined, current: undefined, total: undefined, completed_nodes: completed, total_nodes: total })

// The recorded status of a bound machine, its worker running and sharing,
// and what a case changes of it.
const running = withChanges(recordedReply('get_agent_status', 'bound'), { running: true, sharing: true, state: 'ready' })
const st = (changes) => withChanges(running, changes)
const unbound = recordedReply('get_agent_status', 'fresh')
// The recorded probe of a ComfyUI that does not answer, and of one that does.
const unreachable = recordedReply('get_comfy_queue', 'fresh')
const queue = (active, pending) => withChanges(unreachable, { reachable: true, queue_running: active, queue_pending: pending, error: null })

describe('status row', () => {
  it.each([
    ['read error wins over a status', running, 'boom', 'offline'],
    ['no status yet', null, '', 'loading'],
    ['running with an attempt', st({ state: 'ready', active_attempt: { phase: 'leased' } }), '', 'busy'],
    ['busy without an attempt', st({ state: 'busy' }), '', 'checking'],
    ['stopped worker with a stale attempt', st({ running: false, state: 'stopped', active_attempt: {} }), '', 'stopped'],
    ['known state', st({ state: 'personal_queue_busy' }), '', 'personal_queue_busy'],
    ['unknown state', st({ state: 'rebooting' }), '', 'waiting'],
    ['a state named like a pseudo row', st({ state: 'offline' }), '', 'waiting'],
    // The recorded worker with no workflow open to claims: its reason asks
    // the owner to act, so the row does not say the machine calibrates.
    ['checking with a reason that asks the owner', recordedReply('get_agent_status', 'no_claimable'), '', 'waiting'],
    ['checking at work on its own', withChanges(recordedReply('get_agent_status', 'no_claimable'),
      { reason: '本地推理环境已变更，正在重新校准。', reason_asks_owner: false }), '', 'checking'],
    ['a paused worker keeps its row whatever its reason', st({ state: 'paused', reason_asks_owner: true }), '', 'paused'],
  ])('%s', (_name, status, error, key) => {
    expect(statusRowKey(status, error)).toBe(key)
  })
})

describe('phases and progress', () => {
  it.each([
    ['leased', '已领取', 0],
    ['dispatching', '正在调度至本地引擎', 1],
    ['submitting', '正在调度至本地引擎', 1],
    ['submitted', '算力引擎推理中', 1],
    ['uploading', '正在回传结果', 2],
    ['released', '已释放', -1],
    ['failed', '执行失败', -1],
    ['detached', '已脱离派单', -1],
    ['something-new', '正在处理', -1],
  ])('%s', (phase, label, step) => {
    expect(phaseLabel(phase)).toBe(label)
    expect(progressStep(phase)).toBe(step)
  })

  it.each([
    ['leased is a fixed 10 %', 'leased', null, { percent: 10, label: '任务已领取，正在提交本地推理引擎' }],
    ['uploading is a fixed 95 %', 'uploading', null, { percent: 95, label: '推理已完成，正在回传产物并等待验收' }],
    ['steps with a node', 'submitted', { node: '5', current: 12, total: 20 },
      { percent: 60, label: '采样推理中（节点 5）', detail: '12/20 (60%) · 已耗时 01:05' }],
    ['steps with stage and node counts', 'submitted',
      withChanges(recordedReply('get_agent_status', 'saving').progress, { current: 3, total: 4 }),
      { percent: 75, label: '采样推理中（节点 9）', detail: '3/4 (75%) · 节点 1/2 · 已耗时 01:05' }],
    ['steps past the total stay at 100', 'submitted', { current: 30, total: 20 }, { percent: 100 }],
    ['node count only is clamped low', 'dispatching', nodesOnly(0, 40),
      { percent: 5, label: '节点计算中' }],
    ['node count only is clamped high', 'submitted', nodesOnly(40, 40), { percent: 92 }],
    ['nothing known is indeterminate', 'submitted', {}, { percent: null, label: '正在加载模型与执行推理管线' }],
    ['indeterminate with stage and node', 'submitted', { stage: '加载模型', node: '3' },
      { percent: null, label: '加载模型（节点 3）' }],
  ])('%s', (_name, phase, progress, expected) => {
    expect(attemptProgress({ phase }, progress, 65)).toMatchObject(expected)
  })
})

describe('uptime', () => {
  const now = Date.parse('2025-01-01T12:00:00Z')
  it.each([
    ['2025-01-01T09:47:00Z', '2 小时 13 分'],
    ['2025-01-01T11:55:30Z', '4 分 30 秒'],
    ['2025-01-01T11:59:51Z', '9 秒'],
    [Math.floor(now / 1000) - 75, '1 分 15 秒'],
    [null, ''],
  ])('%s', (startedAt, text) => {
    expect(formatUptime(startedAt, now)).toBe(text)
  })
})

describe('ticks that land where the uptime changes', () => {
  const now = Date.parse('2025-01-01T12:00:00Z')
  it.each([
    ['a start on a whole second', '2025-01-01T11:56:00Z', 0],
    ['a start with milliseconds', '2025-01-01T11:56:00.437Z', 437],
    ['a start in seconds', 1735732560, 0],
    ['no start', null, 0],
    ['a start that is no time', 'later', 0],
  ])('%s', (_name, startedAt, phase) => {
    expect(uptimePhase(startedAt)).toBe(phase)
  })

  it.each([
    ['just before the phase, the next second', now + 437 - 100, 437, 1100],
    ['well before the phase', now + 100, 437, 337],
    ['a tick that ran 10 ms late', now + 447, 437, 990],
    ['on the phase itself', now + 437, 437, 1000],
    ['a phase just behind', now + 437 + 850, 437, 150 + 1000],
  ])('%s', (_name, t, phase, wait) => {
    expect(nextTickDelay(t, phase)).toBe(wait)
  })

  it('shows every second once, whatever the start, with ticks a little late', () => {
    for (const ms of [0, 1, 437, 985, 999]) {
      const start = new Date(now - 4 * 60000 + ms).toISOString()
      const phase = (uptimePhase(start) + 15) % 1000
      let t = now
      const seen = []
      for (let i = 0; i < 12; i += 1) {
        t += nextTickDelay(t, phase) + (i % 3) * 40 - 5 // early, on time, late
        seen.push(formatUptime(start, t))
      }
      const seconds = seen.map((text) => Number(/(\d+) 秒$/.exec(text)[1]))
      for (let i = 1; i < seconds.length; i += 1) expect((seconds[i] - seconds[i - 1] + 60) % 60).toBe(1)
    }
  })

  it('counts a job from half a second off the ticks', () => {
    for (const t of [now, now + 14, now + 437, now + 999]) {
      const origin = elapsedOrigin(t, 437)
      expect(t - origin).toBeGreaterThanOrEqual(0)
      expect(t - origin).toBeLessThan(1000)
      expect((((437 - origin) % 1000) + 1000) % 1000).toBe(500)
    }
  })
})

describe('primary action', () => {
  const ready = queue(0, 0)
  it.each([
    ['read error', { status: running, readError: 'x' }, '刷新状态', false],
    ['first read pending', { status: null }, '正在读取', true],
    ['not configured', { status: st({ configured: false, running: false, state: 'unbound' }) }, '绑定设备', false],
    ['stopped', { status: st({ running: false, state: 'stopped' }), queue: ready }, '启动接单服务', false],
    ['sharing', { status: running, queue: ready }, '暂停接单', false],
    ['paused', { status: st({ sharing: false, state: 'paused' }), queue: ready }, '恢复接单', false],
    ['busy action', { status: running, busy: 'stop' }, '暂停接单', true],
    ['disabled device', { status: st({ state: 'disabled' }) }, '暂停接单', true],
    ['resume while comfy warms up', { status: st({ sharing: false, state: 'waiting_comfyui' }) }, '恢复接单', true],
    ['start with unreachable queue', { status: st({ running: false, state: 'stopped' }), queue: unreachable }, '启动接单服务', true],
    ['pause is allowed while not ready', { status: st({ state: 'waiting_comfyui' }), queue: unreachable }, '暂停接单', false],
  ])('%s', (_name, input, label, disabled) => {
    const action = primaryAction(input)
    expect(action.label).toBe(label)
    expect(action.disabled).toBe(disabled)
  })

  it('explains why start is blocked', () => {
    const action = primaryAction({ status: st({ running: false, state: 'starting' }) })
    expect(action.hint).toBe(NOT_READY_HINT)
  })
})

describe('task headline', () => {
  const ok = queue(0, 0)
  it.each([
    ['read error', { readError: 'x', status: running }, '暂无法读取任务', false],
    ['disabled', { status: st({ state: 'disabled' }) }, '设备已停用', false],
    ['attempt', { status: st({ active_attempt: { phase: 'uploading' } }) }, '正在回传结果', false],
    ['paused', { status: st({ sharing: false, state: 'paused' }), queue: ok }, '接单已暂停', false],
    ['warming up', { status: st({ state: 'waiting_comfyui' }), queue: ok }, '推理环境初始化中', false],
    ['queue unreachable', { status: running, queue: unreachable }, '推理环境初始化中', false],
    ['local queue busy', { status: running, queue: queue(0, 2) }, '本机队列忙碌', false],
    ['claiming', { status: running, queue: ok }, '正在加急抢单', true],
    ['checking', { status: st({ state: 'checking' }), queue: ok }, '正在检查接单条件', false],
    ['stopped', { status: st({ running: false, state: 'stopped' }) }, '接单服务已停止', false],
    ['unbound', { status: unbound }, '设备尚未绑定', false],
  ])('%s', (_name, input, text, claiming) => {
    expect(taskHeadline(input)).toEqual({ text, claiming })
  })

  it('never repeats a tip', () => {
    for (let i = 0; i < CLAIMING_TIPS.length; i++) {
      for (const r of [0, 0.5, 0.999]) expect(nextTipIndex(i, () => r)).not.toBe(i)
    }
  })
})

describe('queue row', () => {
  it.each([
    ['waiting for the first probe', null, '', '检测中'],
    ['no probe possible after a failed status read', null, 'boom', '无法检测'],
    ['unreachable', unreachable, '', '不可用'],
    ['counts', queue(1, 2), '', '运行 1 · 排队 2'],
  ])('%s', (_name, queue, readError, label) => {
    expect(queueLabel(queue, { readError })).toBe(label)
  })
})
