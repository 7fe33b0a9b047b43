// The owner views' rules on the replies recorded with the real worker, and
// the preview that answers with nothing else.
import { describe, expect, it } from 'vitest'
import { recordedReply } from './recorded.js'
import { attemptProgress, primaryAction, queueLabel, statusRow, taskHeadline } from '../../src/logic/status.js'
import { itemAmount, orderState, tabCounts } from '../../src/logic/history.js'
import { filterLogs } from '../../src/logic/logs.js'
import { systemName } from '../../src/logic/diagnostics.js'
import { createClient } from '../../src/client.js'
import { NO_BRIDGE } from '../../src/studio/constants.js'

const queueOf = (state) => (state === 'stopped' ? null : recordedReply('get_comfy_queue', state))

describe('the overview on each recorded state', () => {
  it.each([
    // state, status row, primary action, headline, queue
    ['unbound', '等待绑定', '绑定设备', '设备尚未绑定', '不可用'],
    ['paused', '已暂停接单', '恢复接单', '接单已暂停', '运行 0 · 排队 0'],
    ['ready', '本机已就绪', '暂停接单', '正在加急抢单', '运行 0 · 排队 0'],
    ['busy', '正在执行', '暂停接单', '算力引擎推理中', '运行 1 · 排队 0'],
    ['no_comfyui', '推理环境初始化中', '暂停接单', '推理环境初始化中', '不可用'],
    ['stopped', '接单服务已停止', '启动接单服务', '接单服务已停止', '检测中'],
  ])('%s', (state, row, action, headline, queue) => {
    const status = recordedReply('get_agent_status', state)
    expect(statusRow(status, '').label).toBe(row)
    expect(primaryAction({ status, readError: '', queue: queueOf(state), busy: '' }).label).toBe(action)
    expect(taskHeadline({ status, readError: '', queue: queueOf(state) }).text).toBe(headline)
    expect(queueLabel(queueOf(state))).toBe(queue)
  })

  it('shows the running job\'s node and step as the worker reports them', () => {
    const { active_attempt: attempt, progress } = recordedReply('get_agent_status', 'busy')
    expect(attemptProgress(attempt, progress, 5)).toEqual({
      step: 1, percent: 33, label: '采样推理中（节点 3）', detail: '1/3 (33%) · 已耗时 00:05',
    })
  })

  it('names why ComfyUI cannot be reached', () => {
    expect(recordedReply('get_comfy_queue', 'no_comfyui').error).toBe('无法连接本机 ComfyUI，请确认它已启动且端口正确。')
    expect(recordedReply('run_diagnostics', 'no_comfyui').comfyui.reachable).toBe(false)
  })
})

describe('order history and logs on the recorded replies', () => {
  it('reads the platform\'s finished and running orders by their states', () => {
    const done = recordedReply('get_order_history', 'ready').items
    expect(done.map(orderState).map((s) => s.label)).toEqual(['已验收'])
    expect(itemAmount(done[0])).toBe('¥1.50')
    const running = recordedReply('get_order_history', 'busy').items
    expect(running.map(orderState).map((s) => s.label)).toEqual(['执行中'])
    expect(tabCounts(running)).toMatchObject({ all: 1, accepted: 0, active: 1 })
  })

  it('filters the runtime log by level', () => {
    const logs = recordedReply('get_runtime_logs', 'no_comfyui')
    expect(filterLogs(logs, { level: 'warn' }).map((e) => e.event)).toEqual(['diagnostics_failed'])
    expect(filterLogs(logs, { search: '共享' }).map((e) => e.event)).toEqual(['sharing_enabled'])
  })
})

describe('the diagnostics view', () => {
  it.each([
    ['a distribution beside its bare version', { name: 'Debian GNU/Linux 12 (bookworm)', version: '12' }, 'Debian GNU/Linux 12 (bookworm)'],
    ['a version that holds the name', { name: 'windows', version: 'Windows 11 专业版' }, 'Windows 11 专业版'],
    ['a name and a version apart', { name: 'Arch Linux', version: 'rolling' }, 'Arch Linux rolling'],
    ['the name alone', { name: 'Ubuntu', version: null }, 'Ubuntu'],
    ['nothing read', {}, ''],
  ])('names %s', (_, os, shown) => expect(systemName(os)).toBe(shown))
})

describe('the preview', () => {
  const preview = (variant) => createClient({ preview: true, variant })

  it.each([
    ['ready', 'ready'], ['busy', 'busy'], ['unbound', 'unbound'], ['error', 'no_comfyui'],
  ])('variant %s answers with the %s recordings', async (variant, state) => {
    const client = preview(variant)
    expect(await client.status()).toEqual(recordedReply('get_agent_status', state))
    expect(await client.queue()).toEqual(recordedReply('get_comfy_queue', state))
    expect(await client.runtimeLogs()).toEqual(recordedReply('get_runtime_logs', state))
    expect(await client.diagnostics()).toEqual(recordedReply('run_diagnostics', state))
  })

  it('moves through the recorded states as the owner acts', async () => {
    const client = preview('unbound')
    await expect(client.history()).rejects.toThrow(recordedReply('get_order_history', 'unbound').error)
    await expect(client.setSharing(true)).rejects.toThrow('设备绑定完成后才能开启共享。')
    expect(await client.applications({})).toEqual(recordedReply('list_applications', 'unbound'))
    expect(await client.bind({})).toEqual(recordedReply('bind_device', 'bound'))
    expect((await client.status()).state).toBe('paused')
    expect(await client.setSharing(true)).toEqual(recordedReply('set_sharing', 'ready'))
    expect(await client.history()).toEqual(recordedReply('get_order_history', 'ready'))
    expect(await client.setSharing(false)).toEqual(recordedReply('set_sharing', 'paused'))
    expect(await client.stop()).toEqual(recordedReply('stop_agent', 'stopped'))
    expect(await client.status()).toEqual(recordedReply('get_agent_status', 'stopped'))
    // A view not recorded while stopped answers as before the stop.
    expect(await client.queue()).toEqual(recordedReply('get_comfy_queue', 'paused'))
    expect(await client.start()).toEqual(recordedReply('start_agent', 'started'))
    expect((await client.status()).state).toBe('paused')
  })

  it('answers the other commands from recordings and refuses what needs the desktop', async () => {
    const client = preview('ready')
    expect(await client.checkUpdate()).toEqual(recordedReply('check_app_update', 'fresh'))
    expect(await client.benchmarkCases()).toEqual(recordedReply('benchmark_fetch_cases', 'bound'))
    expect(await client.systemMonitor()).toEqual(recordedReply('system_monitor', 'running'))
    expect(await client.claimableWorkflows()).toEqual(recordedReply('get_claimable_workflows', 'ready'))
    expect(await client.clearCloudConnection()).toEqual(recordedReply('clear_cloud_connection', 'unbound'))
    for (const call of [client.installUpdate, client.saveCloudConnection, client.installCloudWorkflow]) {
      await expect(call({})).rejects.toThrow(NO_BRIDGE)
    }
  })
})
