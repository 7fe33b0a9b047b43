import { describe, expect, it } from 'vitest'
import {
  attemptProgress, formatUptime, nextTipIndex, nextUptimeChange, phaseLabel, primaryAction, progressStep, queueLabel,
  statusRowKey, taskHeadline, CLAIMING_TIPS, NOT_READY_HINT,
} from '../../src/logic/status.js'

const running = { running: true, bound: true, configured: true, sharing: true, state: 'ready' }

describe('status row', () => {
  it.each([
    ['read error wins over a status', running, 'boom', 'offline'],
    ['no status yet', null, '', 'loading'],
    ['running with an attempt', { ...running, state: 'ready', active_attempt: { phase: 'leased' } }, '', 'busy'],
    ['busy without an attempt', { ...running, state: 'busy' }, '', 'checking'],
    ['stopped worker with a stale attempt', { running: false, state: 'stopped', active_attempt: {} }, '', 'stopped'],
    ['known state', { ...running, state: 'personal_queue_busy' }, '', 'personal_queue_busy'],
    ['unknown state', { ...running, state: 'rebooting' }, '', 'waiting'],
    ['a state named like a pseudo row', { ...running, state: 'offline' }, '', 'waiting'],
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
      { stage: '解码', current: 3, total: 4, completed_nodes: 7, total_nodes: 9 },
      { percent: 75, label: '解码', detail: '3/4 (75%) · 节点 7/9 · 已耗时 01:05' }],
    ['steps past the total stay at 100', 'submitted', { current: 30, total: 20 }, { percent: 100 }],
    ['node count only is clamped low', 'dispatching', { completed_nodes: 0, total_nodes: 40 },
      { percent: 5, label: '节点计算中' }],
    ['node count only is clamped high', 'submitted', { completed_nodes: 40, total_nodes: 40 }, { percent: 92 }],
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

describe('next uptime change', () => {
  const now = Date.parse('2025-01-01T12:00:00Z')
  it.each([
    ['the next second in the first hour', now - 4 * 60000 - 300, 700],
    ['on a second, a whole second', now - 9000, 1000],
    ['the next minute after an hour', now - 2 * 3600000 - 13 * 60000 - 15000, 45000],
    ['the hour itself is the first minute step', now - 3599500, 500],
    ['a start in the future, at most a minute', now + 5 * 60000, 60000],
    ['a start just ahead', now + 250, 250],
    ['no start, no timer', null, null],
  ])('%s', (_name, startedAt, wait) => {
    expect(nextUptimeChange(startedAt === null ? null : new Date(startedAt).toISOString(), now)).toBe(wait)
  })

  it('lands where the shown text changes', () => {
    const start = new Date(now - 3590123).toISOString()
    let t = now
    for (let i = 0; i < 15; i += 1) {
      const wait = nextUptimeChange(start, t)
      expect(formatUptime(start, t + wait - 1)).toBe(formatUptime(start, t))
      expect(formatUptime(start, t + wait)).not.toBe(formatUptime(start, t))
      t += wait
    }
  })
})

describe('primary action', () => {
  const ready = { reachable: true, queue_running: 0, queue_pending: 0 }
  it.each([
    ['read error', { status: running, readError: 'x' }, '刷新状态', false],
    ['first read pending', { status: null }, '正在读取', true],
    ['not configured', { status: { ...running, configured: false, running: false, state: 'unbound' } }, '绑定设备', false],
    ['stopped', { status: { ...running, running: false, state: 'stopped' }, queue: ready }, '启动接单服务', false],
    ['sharing', { status: running, queue: ready }, '暂停接单', false],
    ['paused', { status: { ...running, sharing: false, state: 'paused' }, queue: ready }, '恢复接单', false],
    ['busy action', { status: running, busy: 'stop' }, '暂停接单', true],
    ['disabled device', { status: { ...running, state: 'disabled' } }, '暂停接单', true],
    ['resume while comfy warms up', { status: { ...running, sharing: false, state: 'waiting_comfyui' } }, '恢复接单', true],
    ['start with unreachable queue', { status: { ...running, running: false, state: 'stopped' }, queue: { reachable: false } }, '启动接单服务', true],
    ['pause is allowed while not ready', { status: { ...running, state: 'waiting_comfyui' }, queue: { reachable: false } }, '暂停接单', false],
  ])('%s', (_name, input, label, disabled) => {
    const action = primaryAction(input)
    expect(action.label).toBe(label)
    expect(action.disabled).toBe(disabled)
  })

  it('explains why start is blocked', () => {
    const action = primaryAction({ status: { ...running, running: false, state: 'starting' } })
    expect(action.hint).toBe(NOT_READY_HINT)
  })
})

describe('task headline', () => {
  const ok = { reachable: true, queue_running: 0, queue_pending: 0 }
  it.each([
    ['read error', { readError: 'x', status: running }, '暂无法读取任务', false],
    ['disabled', { status: { ...running, state: 'disabled' } }, '设备已停用', false],
    ['attempt', { status: { ...running, active_attempt: { phase: 'uploading' } } }, '正在回传结果', false],
    ['paused', { status: { ...running, sharing: false, state: 'paused' }, queue: ok }, '接单已暂停', false],
    ['warming up', { status: { ...running, state: 'waiting_comfyui' }, queue: ok }, '推理环境初始化中', false],
    ['queue unreachable', { status: running, queue: { reachable: false } }, '推理环境初始化中', false],
    ['local queue busy', { status: running, queue: { ...ok, queue_pending: 2 } }, '本机队列忙碌', false],
    ['claiming', { status: running, queue: ok }, '正在加急抢单', true],
    ['checking', { status: { ...running, state: 'checking' }, queue: ok }, '正在检查接单条件', false],
    ['stopped', { status: { ...running, running: false, state: 'stopped' } }, '接单服务已停止', false],
    ['unbound', { status: { running: false, bound: false, state: 'unbound' } }, '设备尚未绑定', false],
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
    ['unreachable', { reachable: false, error: 'x' }, '', '不可用'],
    ['counts', { reachable: true, queue_running: 1, queue_pending: 2 }, '', '运行 1 · 排队 2'],
  ])('%s', (_name, queue, readError, label) => {
    expect(queueLabel(queue, { readError })).toBe(label)
  })
})
