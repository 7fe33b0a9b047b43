// The pages read the back end's replies by the names it sends and send
// only values it takes. Each case is one reply (or argument) a page once
// read or sent under another name.
import { describe, expect, it, vi } from 'vitest'
import {
  EXPANDED_BY_LOCAL_MODEL, NOT_RUNNABLE, approvalSummary, claimAllowed, cleanupRows, cloudJobMode, cloudJobRow, connectionSave,
  diskName, expansionMode, installPlan, linkSaveOutcome, pendingApprovals, platformCard, readinessBlocker, readinessOf,
  sessionPermission, transcriptRows,
} from '../../src/studio/logic.js'
import { caseOverrides, hardwareGpuName, jobOutcome, outputFacts } from '../../src/logic/benchmark.js'
import { createAgentChat } from '../../src/studio/agent.js'
import { createStudio } from '../../src/studio/workspace.js'
import { GGUF_ROLE } from '../../src/studio/constants.js'

const flush = async () => {
  for (let i = 0; i < 8; i += 1) await Promise.resolve()
}

describe('studio settings and models', () => {
  it('lists the old-drive copies of model_cleanup_preview', () => {
    const reply = {
      current_root: '/new/models',
      entries: [
        { id: 'e1', name: 'a.safetensors', old_root: '/old/models', kind: '模型库副本', can_clean: true },
        { id: 'e2', name: 'b.safetensors', old_root: '/old/models', kind: '工作流模型及缓存', can_clean: false },
      ],
    }
    expect(cleanupRows(reply)).toEqual([
      { id: 'e1', name: 'a.safetensors', kind: '模型库副本', oldRoot: '/old/models', cleanable: true },
      { id: 'e2', name: 'b.safetensors', kind: '工作流模型及缓存', oldRoot: '/old/models', cleanable: false },
    ])
    expect(cleanupRows({ current_root: '/m', entries: [] })).toEqual([])
  })

  it('imports a chat model under the library GGUF role', async () => {
    const client = { preview: false, studio: vi.fn(() => Promise.resolve({})), openDialog: vi.fn(() => Promise.resolve('/m/chat.gguf')), owner: {} }
    const studio = createStudio({ client, win: null })
    await studio.importModel(GGUF_ROLE)
    expect(client.studio).toHaveBeenCalledWith('import_model', { path: '/m/chat.gguf', role: 'gguf' })
    expect(client.openDialog.mock.calls[0][0].filters[0].extensions).toEqual(['gguf'])
  })
})

describe('benchmark', () => {
  it.each([
    ['a ComfyUI workflow without those fields', { engine: 'comfyui', fields: [{ key: '3.seed' }] }, {}],
    ['a ComfyUI workflow with a mode field', { engine: 'comfyui', fields: [{ key: 'mode' }] }, { mode: 'ref2v' }],
    ['a Tela workflow', { engine: 'tela', fields: [] }, { mode: 'ref2v', model_tier: 'h3' }],
  ])('queues only overrides %s accepts', (_name, workflow, overrides) => {
    expect(caseOverrides({ params: {} }, workflow)).toEqual(overrides)
  })

  it('reports the output of a finished job and ends on a failed archive', () => {
    const audio = { status: 'completed', outputs: [{ path: '/r/a.wav', kind: 'audio', audio: { duration: 12.5, sample_rate_hz: 44100, channels: 2 } }] }
    expect(outputFacts(audio)).toMatchObject({ outputPath: '/r/a.wav', outputDurationSec: 12.5 })
    const video = { status: 'completed', outputs: [{ path: '/r/v.mp4', kind: 'video', width: 768, height: 432 }] }
    expect(outputFacts(video)).toEqual({ outputPath: '/r/v.mp4', outputDurationSec: undefined, outputWidth: 768, outputHeight: 432 })
    expect(jobOutcome({ status: 'archive_failed' })).toBe('failed')
  })

  it('names the GPU of the case list', () => {
    const reply = { cases: [], hardware: { device_name: 'pc', gpu_name: 'RTX 4090', machine_hash: 'h', os: 'linux' } }
    expect(hardwareGpuName(reply)).toBe('RTX 4090')
  })
})

describe('platform workflows', () => {
  // One catalogue item as list_cloud_workflows answers it once installed.
  const item = {
    id: 9, slug: 'portrait', name: '人像', version: '1.2.0', zip_sha256: 'ab',
    models: [
      { slot_key: 'ckpt', kind: 'checkpoints', expected_name: 'p.safetensors', canonical_name: 'p.safetensors', local_ready: true, matched_by: 'sha256' },
      { slot_key: 'lora', kind: 'loras', expected_name: 'l.safetensors', canonical_name: 'l.safetensors', local_ready: false, matched_by: null },
    ],
    installed_workflow_id: 'local-5e1f', installed_version: '1.1.0', update_available: true,
  }

  it('an installed item is its local workflow: installed, updatable, claimable once ready', () => {
    const card = platformCard(item, [{ id: 'local-5e1f', media: ['image'] }])
    expect(card).toMatchObject({ installed: true, localId: 'local-5e1f', updateAvailable: true })
    expect(claimAllowed(card, readinessOf({ runnable: true, resources: [], node_packs: [] }))).toBe(true)
    expect(platformCard({ ...item, installed_workflow_id: null }, [{ id: 'portrait' }]).installed).toBe(false)
  })

  it('reuses the models the catalogue matched', () => {
    expect(installPlan(item).map((m) => m.reuse)).toEqual(['sha256', null])
  })

  it.each([
    ['queued', { queued: true, queue_error: null }, { notice: '已添加下载', error: '' }],
    ['kept', { queued: false, queue_error: null }, { notice: '链接已保存', error: '' }],
    ['kept, download refused', { queued: false, queue_error: '磁盘空间不足' }, { notice: '', error: '链接已保存，但下载未能开始：磁盘空间不足' }],
  ])('a saved link: %s', (_name, reply, outcome) => {
    expect(linkSaveOutcome(reply)).toEqual(outcome)
  })

  it('a workflow that cannot run is not ready', () => {
    const r = readinessOf({ name: 'x', runnable: false, blocker: null, packages: [], resources: [], node_packs: [] })
    expect(r).toMatchObject({ ready: false, modelsReady: true, nodesReady: true })
    expect(readinessBlocker(r)).toBe(NOT_RUNNABLE)
    expect(claimAllowed({ platform: true, installed: true }, r)).toBe(false)
  })
})

describe('creator prompt expansion', () => {
  it.each([
    ['the form mode', { tela: { task: 't2v' } }, { overrides: { mode: 'i2v' } }, 'i2v'],
    ['the workflow task', { tela: { task: 'ref2va' } }, { overrides: {} }, 'ref2v'],
    ['first and last frames', { tela: { task: 'fl2v' } }, {}, 'fl2v'],
    ['no Tela task', { engine: 'comfyui' }, {}, 't2v'],
  ])('sends a mode the expansion knows: %s', (_name, workflow, form, mode) => {
    expect(expansionMode(workflow, form)).toBe(mode)
  })
  it('knows the local model by its source', () => {
    expect(EXPANDED_BY_LOCAL_MODEL).toBe('local_llm')
  })
})

describe('assistant', () => {
  const session = { id: '8d4f8f3e-0000-4000-8000-000000000001', title: '新会话', permission: 'risk_based' }
  const events = [
    { id: 'e1', type: 'user', text: '列出工作流' },
    { id: 'e2', type: 'turn_start', model: 'local', permission: 'risk_based' },
    { id: 'e3', type: 'tool_call', call_id: 'c1', name: 'list_workflows' },
    { id: 'e4', type: 'tool_result', call_id: 'c1', name: 'list_workflows', result: { ok: true, value: [] } },
    { id: 'e5', type: 'tool_call', call_id: 'c2', name: 'run_workflow' },
    { id: 'e6', type: 'approval', request: 'r1', name: 'run_workflow', arguments: { workflow_id: 'local-1' } },
    { id: 'e7', type: 'approval_result', request: 'r1', allowed: false },
    { id: 'e8', type: 'tool_result', call_id: 'c2', name: 'run_workflow', result: { ok: false, error: '机主未允许' } },
    { id: 'e9', type: 'approval', request: 'r2', name: 'delete_model', arguments: { id: 'm' } },
  ]

  it('shows tool steps and approvals by their names, and only unanswered approvals wait', () => {
    expect(transcriptRows(events).map((r) => r.text)).toEqual([
      '列出工作流', '调用工具 list_workflows', 'list_workflows 已完成', '调用工具 run_workflow', '请求确认：run_workflow',
      '未允许（已拒绝或超时）', 'run_workflow 失败：机主未允许', '请求确认：delete_model',
    ])
    expect(pendingApprovals(events).map((a) => a.request)).toEqual(['r2'])
    expect(approvalSummary(events[8])).toBe('{"id":"m"}')
  })

  function chat(openReply) {
    const client = {
      agent: vi.fn((action) => {
        if (action === 'list') return Promise.resolve([session])
        if (action === 'open') return Promise.resolve(openReply)
        if (action === 'permission') return Promise.resolve({ ...session, permission: 'auto_studio' })
        return Promise.resolve(null)
      }),
      listen: vi.fn(() => Promise.resolve(() => {})),
    }
    return { client, chat: createAgentChat({ client, studio: null }) }
  }

  it('opening a session during a turn keeps it running, with its permission and pending approval', async () => {
    const { chat: c } = chat({ session, events, running: true })
    await c.mount()
    await flush()
    expect(c.state.view.running).toBe(true)
    expect(c.state.permission).toBe('risk_based')
    expect(c.approvals().map((a) => a.request)).toEqual(['r2'])
    const idle = chat({ session, events: events.slice(0, 4), running: false })
    await idle.chat.mount()
    expect(idle.chat.state.view.running).toBe(false)
  })

  it('sets a permission the assistant takes and shows the one it stored', async () => {
    const { client, chat: c } = chat({ session, events: [], running: false })
    await c.mount()
    await c.setPermission('auto_studio')
    expect(client.agent).toHaveBeenCalledWith('permission', { session: session.id, permission: 'auto_studio' })
    expect(c.state.permission).toBe('auto_studio')
    expect(sessionPermission({ permission: 'ask' })).toBe('confirm')
  })

  it('an approval_result removes the card, whoever answered', async () => {
    const { chat: c } = chat({ session, events: events.slice(0, 6), running: true })
    await c.mount()
    expect(c.approvals()).toHaveLength(1)
    c.onEvent({ session: session.id, event: { id: 'e7', type: 'approval_result', request: 'r1', allowed: false } })
    expect(c.approvals()).toHaveLength(0)
  })
})

describe('cloud connection and cloud jobs', () => {
  it.each([
    ['address only', { address: 'https://c.example', mode: 'none' }, { baseUrl: 'https://c.example', developerKey: null }],
    ['typed key', { address: 'https://c.example', mode: 'input', key: ' sk-1 ' }, { baseUrl: 'https://c.example', developerKey: 'sk-1' }],
    ['account key', { address: 'https://c.example', mode: 'select', keyId: 3 }, { baseUrl: 'https://c.example', developerKey: null }],
  ])('saves the connection: %s', (_name, card, args) => {
    expect(connectionSave(card)).toEqual({ problem: '', args })
  })
  it.each([
    [{ address: 'c.example', mode: 'none' }],
    [{ address: 'https://c.example', mode: 'input', key: ' ' }],
    [{ address: 'https://c.example', mode: 'select', keyId: null }],
  ])('refuses before sending %o', (card) => {
    expect(connectionSave(card).problem).not.toBe('')
  })

  it('lists image jobs under the stored mode and reads their time and saved file', () => {
    expect(cloudJobMode('image')).toBe('images')
    expect(cloudJobMode('video')).toBe('video')
    const job = {
      id: 'j1', mode: 'images', status: 'completed', created: 1766800000,
      outputs: [{ id: 'o1', name: 'a.png', path: '/cloud/assets/a.png', remote_url: 'https://r/a.png', kind: 'image', bytes: 10 }],
    }
    expect(cloudJobRow(job)).toMatchObject({ createdAt: 1766800000, outputPath: '/cloud/assets/a.png' })
    expect(cloudJobRow({ ...job, outputs: [] }).outputPath).toBe('')
  })
})

describe('performance monitor', () => {
  it.each([
    [{ mount: '/', label: '/' }, '/'],
    [{ mount: 'C:\\', label: '系统' }, '系统（C:\\）'],
    [{ mount: '/data', label: '' }, '/data'],
  ])('names disk %o', (disk, name) => {
    expect(diskName(disk)).toBe(name)
  })
})
