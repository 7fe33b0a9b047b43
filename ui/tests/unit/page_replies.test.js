// The pages read the back end's replies by the names it sends and send
// only values it takes: each case reads a reply recorded from the real
// router (ui/contract) that a page once read or answered under other names.
import { readFileSync } from 'node:fs'
import { describe, expect, it, vi } from 'vitest'
import {
  approvalContent, approvalFields, externalOptions, harnessFacts, pendingApprovals, sessionEngine, sessionPermission, transcriptRows,
} from '../../src/studio/logic/agent.js'
import { cloudJobMode, cloudJobRow, connectionSave, linkSaveOutcome, providerKeyState } from '../../src/studio/logic/cloud.js'
import { transferNote } from '../../src/studio/logic/downloads.js'
import { EXPANDED_BY_LOCAL_MODEL, expansionMode } from '../../src/studio/logic/forms.js'
import { cleanupRows, runningChatModel, fallbackChatModel } from '../../src/studio/logic/models.js'
import { diskName, networkRates, sparkline } from '../../src/studio/logic/monitor.js'
import { claimAllowed, installPlan, platformCard } from '../../src/studio/logic/platform.js'
import { readinessBlocker, readinessOf } from '../../src/studio/logic/readiness.js'
import { caseOverrides, hardwareGpuName, jobOutcome, outputFacts, snapshotJob } from '../../src/logic/benchmark.js'
import { createAgentChat } from '../../src/studio/agentChat.js'
import { createStudio } from '../../src/studio/workspace.js'
import { GGUF_ROLE } from '../../src/studio/constants.js'
import { updateDecision } from '../../src/logic/update.js'
import { withChanges } from './recorded.js'

const contract = (path) => JSON.parse(readFileSync(new URL(`../../contract/${path}`, import.meta.url), 'utf8'))
const recorded = (folder, state) => contract(`replies/${folder}/${state}.json`)
const accepted = (command, arg) => contract('arguments.json').arguments[command][arg]

const flush = async () => {
  for (let i = 0; i < 8; i += 1) await Promise.resolve()
}

describe('studio settings and models', () => {
  it('lists the old-drive copies of model_cleanup_preview', () => {
    const rows = cleanupRows(recorded('studio.model_cleanup_preview', 'migrated'))
    expect(rows).toEqual([{
      id: '0000000000000000000000000000000000000000000000000000000000000002', name: 'base.safetensors', kind: '模型库副本',
      oldRoot: '/data/studio/models', cleanable: true,
    }])
    expect(cleanupRows(recorded('studio.model_cleanup_preview', 'fresh'))).toEqual([])
  })

  it('imports a chat model under a role the library takes', async () => {
    expect(accepted('studio.import_model', 'role')).toContain(GGUF_ROLE)
    const client = {
      preview: false, owner: {},
      studio: vi.fn(() => Promise.resolve(recorded('studio.import_model', 'session'))),
      openDialog: vi.fn(() => Promise.resolve('/m/qwen.gguf')),
    }
    const studio = createStudio({ client, win: null })
    await studio.importModel(GGUF_ROLE)
    expect(client.studio).toHaveBeenCalledWith('import_model', { path: '/m/qwen.gguf', role: 'gguf' })
    expect(studio.state.notice).toBe('模型已导入')
  })
})

describe('the running chat model', () => {
  // The engine names the model it serves by its alias, "gguf-" and the
  // first 16 figures of the model's digest. The recording numbers the alias
  // apart from the digest, so the model's digest is set to match it here.
  const snapshot = recorded('studio.snapshot', 'session')
  const alias = snapshot.engines.llama.running.info.model_id
  const served = withChanges(snapshot.models[0], { sha: alias.slice('gguf-'.length).padEnd(64, '0') })
  const other = withChanges(snapshot.models[0], { id: 'gguf:other', name: 'other.gguf', sha: 'f'.repeat(64) })

  it('is the library model whose alias the engine serves', () => {
    expect(alias).toMatch(/^gguf-[0-9a-f]{16}$/)
    expect(runningChatModel([other, served], snapshot.engines)?.name).toBe('qwen.gguf')
    expect(fallbackChatModel('', [other, served], snapshot.engines)).toBe(served.id)
    expect(runningChatModel([other], snapshot.engines)).toBe(null)
    expect(runningChatModel([served], recorded('studio.snapshot', 'fresh').engines)).toBe(null)
  })
})

describe('model downloads', () => {
  const download = (state, status) => recorded('studio.snapshot', state).downloads.find((d) => d.status === status)
  it('a failed download says why; a running or paused one needs no words beside its status', () => {
    expect(transferNote(download('download_failed', 'failed'))).toBe('发布版本缺少这个文件')
    expect(transferNote(download('downloading', 'running'))).toBe('')
    expect(transferNote(download('paused', 'paused'))).toBe('')
  })
})

describe('benchmark', () => {
  const comfy = recorded('studio.snapshot', 'jobs').workflows.find((w) => w.engine === 'comfyui')

  it('queues only overrides the workflow accepts', () => {
    const keys = comfy.fields.map((f) => f.key)
    const overrides = caseOverrides({ params: { mode: 'ref2v', model_tier: 'h3' } }, comfy)
    expect(Object.keys(overrides).every((k) => keys.includes(k))).toBe(true)
    expect(caseOverrides({ params: {} }, { engine: 'tela', fields: [] })).toEqual({ mode: 'ref2v', model_tier: 'h3' })
  })

  it('reports the output of a finished job, and a failed archive ends the run', () => {
    const listed = recorded('studio.snapshot', 'jobs')
    const done = snapshotJob(listed, listed.jobs.find((j) => j.status === 'succeeded').id)
    expect(jobOutcome(done)).toBe('completed')
    // The whole path, as the job's detail gives it.
    const stored = recorded('studio.job', 'jobs').outputs[0].path
    expect(outputFacts(done)).toEqual({ outputPath: stored, outputDurationSec: undefined, outputWidth: 64, outputHeight: 64 })
    // An audio result carries its length under `audio`, as the records write it.
    // (The recording's measured length is 0; the case gives it one.)
    const audioJob = recorded('studio.snapshot', 'benchmark_audio').jobs[0]
    const sound = audioJob.outputs[0]
    const timed = withChanges(audioJob, { outputs: [withChanges(sound, { audio: withChanges(sound.audio, { duration: 12.5 }) })] })
    expect(outputFacts(timed).outputDurationSec).toBe(12.5)
    expect(jobOutcome(withChanges(recorded('studio.snapshot', 'jobs').jobs.find((j) => j.status === 'failed'), { status: 'archive_failed' }))).toBe('failed')
  })

  it('names the GPU of the case list', () => {
    expect(hardwareGpuName(recorded('benchmark_fetch_cases', 'bound'))).toBe('演示独立显卡 24GB')
  })
})

describe('platform workflows', () => {
  const [item, other] = recorded('list_cloud_workflows', 'installed')
  const installed = recorded('install_cloud_workflow', 'bound')

  it('an installed item is its local workflow: installed, and claimable once that one is ready', () => {
    const card = platformCard(item, [installed])
    expect(card).toMatchObject({ installed: true, localId: installed.id, updateAvailable: false })
    expect(claimAllowed(card, readinessOf(withChanges(recorded('studio.workflow_dependencies', 'jobs'), { resources: [] })))).toBe(true)
    expect(platformCard(other, [installed]).installed).toBe(false)
    expect(platformCard(withChanges(item, { update_available: true }), [installed]).updateAvailable).toBe(true)
  })

  it('takes what the catalogue matched in the library', () => {
    expect(installPlan(item).map((m) => m.reuse)).toEqual([null])
    const matched = withChanges(item, { models: item.models.map((m) => withChanges(m, { local_ready: true, matched_by: 'sha256' })) })
    expect(installPlan(matched).map((m) => m.reuse)).toEqual(['sha256'])
  })

  it.each([
    ['kept', recorded('studio.workflow_download_link', 'jobs'), { notice: '链接已保存', error: '' }],
    ['queued', recorded('studio.workflow_download_link', 'queued'), { notice: '已添加下载', error: '' }],
    ['kept, its download refused', withChanges(recorded('studio.workflow_download_link', 'jobs'), { queue_error: '磁盘空间不足' }),
      { notice: '', error: '链接已保存，但下载未能开始：磁盘空间不足' }],
  ])('a saved link: %s', (_name, reply, outcome) => {
    expect(linkSaveOutcome(reply)).toEqual(outcome)
  })

  it('a workflow the studio cannot run is not ready', () => {
    const r = readinessOf(recorded('studio.workflow_dependencies', 'unrunnable'))
    expect(r).toMatchObject({ ready: false, runnable: false })
    expect(readinessBlocker(r)).toBe('工作流没有可运行的节点')
    // Without a blocker to name, still not ready.
    expect(readinessOf(withChanges(recorded('studio.workflow_dependencies', 'unrunnable'), { blocker: null })))
      .toMatchObject({ ready: false, modelsReady: true, nodesReady: true })
  })
})

describe('creator prompt expansion', () => {
  const modes = accepted('studio.expand_h3_prompt', 'mode')
  it.each([
    ['the form mode', { tela: { task: 't2v' } }, { overrides: { mode: 'i2v' } }],
    ['the workflow task', { tela: { task: 'ref2va' } }, { overrides: {} }],
    ['first and last frames', { tela: { task: 'fl2v' } }, {}],
    ['no Tela task', { engine: 'comfyui' }, {}],
  ])('sends a mode the expansion takes: %s', (_name, workflow, form) => {
    expect(modes).toContain(expansionMode(workflow, form))
  })
  it('tells the local model by the source the back end names', () => {
    expect(contract('arguments.json').replies['studio.expand_h3_prompt'].source).toContain(EXPANDED_BY_LOCAL_MODEL)
  })
})

describe('assistant', () => {
  const during = recorded('studio_agent.open', 'approval')
  const after = recorded('studio_agent.open', 'session')
  const session = during.session

  it('shows tool steps and approvals by their names; only an unanswered approval waits', () => {
    const texts = transcriptRows(after.events).map((r) => r.text)
    expect(texts.filter((t) => t.startsWith('调用工具'))).toEqual(['调用工具 列出工作流', '调用工具 控制推理引擎'])
    expect(texts).toContain('请求确认：控制推理引擎')
    expect(texts).toContain('未允许')
    expect(pendingApprovals(after.events)).toEqual([])
    const failed = transcriptRows([{ id: 'x', type: 'turn_end', outcome: 'failed', text: '远程模型请求失败' }])
    expect(failed).toEqual([{ id: 'x', kind: 'failed', text: '远程模型请求失败' }])
    const [waiting] = pendingApprovals(during.events)
    expect(waiting.name).toBe('control_engine')
    // The card reads in words: no keys, no null, no JSON.
    const fields = approvalFields(waiting)
    expect(fields.length).toBeGreaterThan(0)
    for (const f of fields) {
      expect(f.label).not.toMatch(/[a-z_]/)
      expect(f.value).not.toMatch(/[{"]|null/)
    }
  })

  it('an approval card leaves out empty fields and names a workflow by its name', () => {
    const mcp = { arguments: { server: { name: 'files', url: 'http://127.0.0.1:9/mcp' }, name: null, arguments: null } }
    expect(approvalFields(mcp)).toEqual([{ key: 'server', label: 'MCP 服务', value: 'files' }])
    const run = { arguments: { workflow_id: 'sdxs-text', workflow_name: 'SDXS 文生图', prompt: '猫', checkpoint: '' } }
    expect(approvalFields(run).map((f) => [f.label, f.value])).toEqual([
      ['工作流', 'SDXS 文生图'], ['提示词', '猫'], ['模型', '工作流自带的模型'],
    ])
    const picked = { arguments: { workflow_id: 'w', checkpoint: 'checkpoints:1fc1', checkpoint_name: 'dream.safetensors' } }
    expect(approvalFields(picked).map((f) => f.value)).toEqual(['w', 'dream.safetensors'])
  })

  it('a long write says how much its preview leaves out; a short one hides nothing', () => {
    const long = '一'.repeat(300)
    const card = approvalContent({ arguments: { path: 'a.txt', bytes: 900, preview: long.slice(0, 240), content: long } })
    expect(card).toEqual({ content: long, bytes: 900, hidden: 900 - 720 })
    expect(approvalContent({ arguments: { path: 'a.txt', bytes: 3, preview: 'abc', content: 'abc' } }).hidden).toBe(0)
    expect(approvalContent({ arguments: { action: 'stop' } })).toBeNull()
  })

  it('offers only the outside assistants that are installed and signed in', () => {
    const options = externalOptions(recorded('studio_agent.external_status', 'found'))
    expect(options.filter((o) => !o.disabled).map((o) => o.id)).toEqual(['codex'])
    expect(options.find((o) => o.id === 'trae').label).toBe('TRAE（未安装）')
    expect(externalOptions(recorded('studio_agent.external_status', 'fresh')).every((o) => o.disabled)).toBe(true)
  })

  it('shows which engine answers the session', () => {
    expect(sessionEngine(recorded('studio_agent.select_external', 'found'))).toBe('external')
    expect(sessionEngine(recorded('studio_agent.select_remote', 'session'))).not.toBe('external')
    expect(sessionEngine(after.session)).toBe(after.session.use_remote ? 'remote' : 'local')
  })

  it('the environment check reads as facts, not as JSON', () => {
    const facts = harnessFacts(recorded('studio_agent.inspect_harness', 'fresh'))
    expect(facts).toContainEqual(['会话权限', '逐项确认'])
    expect(facts).toContainEqual(['全局指令', '回答尽量简短。'])
    for (const [, value] of facts) expect(value).not.toMatch(/[{}"]|compiled_prompt|log_stats/)
  })

  it('an approval of a turn that ended waits no more', () => {
    const end = recorded('event.studio-agent-event', 'session').find((p) => p.event.type === 'turn_end').event
    expect(pendingApprovals(during.events)).toHaveLength(1)
    expect(pendingApprovals([...during.events, end])).toEqual([])
  })

  it('notices, sub-agent reports and timeouts read as what they are, not as replies', () => {
    const rows = transcriptRows([
      { id: 'n', type: 'context_notice', reason: 'context_exceeded', text: '上下文超出，已压缩后重试' },
      { id: 's', type: 'subagent_start', worker: 'planner', name: '规划员' },
      { id: 'e', type: 'subagent_end', worker: 'planner', name: '规划员', text: '先看引擎' },
      { id: 'f', type: 'subagent_end', worker: 'review', name: '复核员', text: '已停止', failed: true },
      { id: 't', type: 'approval_result', request: 'r', allowed: false, timed_out: true },
      { id: 'r', type: 'approval_result', request: 'q', allowed: false },
    ])
    expect(rows.map((r) => r.kind)).toEqual(['note', 'note', 'report', 'failed', 'approval', 'approval'])
    expect(rows.map((r) => r.text)).toEqual([
      '上下文超出，已压缩后重试', '子 Agent「规划员」开始工作', '子 Agent「规划员」的报告：先看引擎',
      '子 Agent「复核员」未完成：已停止', '等待确认超时，未执行', '未允许',
    ])
    expect(rows.some((r) => r.kind === 'assistant')).toBe(false)
  })

  it('a compaction reads as one, not as a reply', () => {
    const [row] = transcriptRows([recorded('studio_agent.compact', 'succeeded')])
    expect(row.kind).toBe('compaction')
    expect(row.text).toBe('已压缩上下文：较早的 2 条记录已折叠为摘要')
  })

  function chat(openReply) {
    const client = {
      agent: vi.fn((action) => {
        if (action === 'list') return Promise.resolve(recorded('studio_agent.list', 'session'))
        if (action === 'open') return Promise.resolve(openReply)
        if (action === 'permission') return Promise.resolve(recorded('studio_agent.permission', 'session'))
        return Promise.resolve(null)
      }),
      listen: vi.fn(() => Promise.resolve(() => {})),
    }
    return { client, chat: createAgentChat({ client, studio: null }) }
  }

  it('a session opened during its turn is running and waits on its approval; one opened after is not', async () => {
    const a = chat(during)
    await a.chat.mount()
    await flush()
    expect(a.chat.state.view.running).toBe(true)
    expect(a.chat.approvals().map((x) => x.name)).toEqual(['control_engine'])
    const b = chat(after)
    await b.chat.mount()
    expect(b.chat.state.view.running).toBe(false)
    expect(b.chat.approvals()).toEqual([])
  })

  it('sends permissions the assistant takes and shows the session its reply stores', async () => {
    const { client, chat: c } = chat(during)
    await c.mount()
    expect(c.state.permission).toBe(session.permission)
    await c.setPermission('auto_studio')
    expect(accepted('studio_agent.permission', 'permission')).toContain(client.agent.mock.calls.at(-1)[1].permission)
    expect(c.state.permission).toBe(recorded('studio_agent.permission', 'session').permission)
    expect(sessionPermission({ permission: 'ask' })).toBe('confirm')
  })

  it('a turn runs until run answers, and its end reads the sessions again for their titles', async () => {
    const run = { resolve: null }
    const { client, chat: c } = chat(after)
    client.agent.mockImplementation((action) => {
      if (action === 'run') return new Promise((r) => { run.resolve = r })
      if (action === 'list') return Promise.resolve(recorded('studio_agent.list', 'session'))
      return Promise.resolve(after)
    })
    await c.mount()
    const sent = c.send('列出工作流')
    await flush()
    expect(c.state.view.running).toBe(true)
    const lists = client.agent.mock.calls.filter(([a]) => a === 'list').length
    const end = recorded('event.studio-agent-event', 'session').find((p) => p.event.type === 'turn_end')
    c.onEvent({ ...end, session: c.state.session })
    expect(client.agent.mock.calls.filter(([a]) => a === 'list').length).toBe(lists + 1)
    run.resolve(recorded('studio_agent.run', 'session'))
    await sent
    expect(c.state.view.running).toBe(false)
  })

  it('the composer empties on a send the back end takes and gets its text back on a refusal', async () => {
    const { client, chat: c } = chat(after)
    await c.mount()
    const box = { chatInput: '列出工作流' }
    let answer
    client.agent.mockImplementation((action) => (action === 'run' ? new Promise((r) => { answer = r }) : Promise.resolve(after)))
    const taken = c.sendInput(box)
    await flush()
    expect(box.chatInput).toBe('')
    expect(c.state.view.running).toBe(true)
    box.chatInput = '下一句'
    expect(await c.sendInput(box)).toBeUndefined()
    expect(box.chatInput).toBe('下一句')
    answer(recorded('studio_agent.run', 'session'))
    await taken
    expect(box.chatInput).toBe('下一句')

    client.agent.mockImplementation((action) => (action === 'run' ? Promise.reject('另一轮会话还在执行') : Promise.resolve(after)))
    box.chatInput = '再试一次'
    await c.sendInput(box)
    expect(box.chatInput).toBe('再试一次')
    expect(c.state.error).toContain('另一轮会话还在执行')
  })

  it('the stored instructions are read before they can be saved, and saved as typed', async () => {
    const { client, chat: c } = chat(recorded('studio_agent.open', 'fresh'))
    await c.mount()
    expect(c.state.instructions.session).toBe(recorded('studio_agent.open', 'fresh').session.instructions)
    expect(await c.saveInstructions('', '')).toBeUndefined()
    expect(client.agent.mock.calls.map(([a]) => a)).not.toContain('config_save')
    client.agent.mockImplementation((action) => Promise.resolve(
      action === 'config_get' ? recorded('studio_agent.config_get', 'fresh')
        : action === 'config_save' ? recorded('studio_agent.config_save', 'fresh')
          : action === 'session_instructions' ? recorded('studio_agent.session_instructions', 'fresh') : null))
    await c.loadInstructions()
    expect(c.state.instructions.global).toBe(recorded('studio_agent.config_get', 'fresh').global_instructions)
    await c.saveInstructions('回答尽量简短。', '只用中文回答。')
    expect(client.agent).toHaveBeenCalledWith('config_save', { global_instructions: '回答尽量简短。' })
    expect(client.agent).toHaveBeenLastCalledWith('session_instructions', { session: c.state.session, instructions: '只用中文回答。' })
    expect(c.state.instructions).toMatchObject({ global: '回答尽量简短。', session: '只用中文回答。' })
  })

  it('a saved provider becomes the session\'s engine, and the choice follows the session', async () => {
    const { client, chat: c } = chat(during)
    // The session record as select_remote answers it, with the provider taken.
    const remote = withChanges(recorded('studio_agent.permission', 'session'), { use_remote: true })
    client.agent.mockImplementation((action) => Promise.resolve(
      action === 'list' ? recorded('studio_agent.list', 'session') : action === 'open' ? during : action === 'select_remote' ? remote : null))
    await c.mount()
    expect(c.state.useRemote).toBe(during.session.use_remote)
    c.state.provider = { base_url: 'https://llm.example/v1', api_key: 'sk-x', model: 'm', context: '' }
    await c.saveProvider()
    const calls = client.agent.mock.calls.map(([a]) => a)
    expect(calls.slice(-2)).toEqual(['provider_save', 'select_remote'])
    expect(client.agent).toHaveBeenLastCalledWith('select_remote', { session: during.session.id, enabled: true })
    expect(c.state.useRemote).toBe(true)
  })

  it('the provider dialog says whether a key is kept and where it goes, as the back end reports it', () => {
    expect(providerKeyState(recorded('studio_agent.provider_get', 'fresh'))).toMatchObject({ key: null, text: '未保存 API Key' })
    const own = recorded('studio_agent.provider_get', 'keyed')
    expect(providerKeyState(own).text).toBe(`已保存 API Key（${own.api_key_masked}），只发往 ${own.api_key_origin}；留空即继续使用。接口地址换到其他主机时需要重新填写`)
    expect(own.api_key_origin).toBe('https://api.example.test')
    const cloud = recorded('studio_agent.provider_get', 'cloud')
    expect(providerKeyState(cloud).text).toContain('将使用机主工作台保存的开发者 Key')
  })

  it('使用云端模型 saves the cloud chat base the back end names, where the developer key goes', async () => {
    const { client, chat: c } = chat(during)
    const cloud = recorded('studio_agent.provider_get', 'cloud')
    client.agent.mockImplementation((action) => Promise.resolve(
      action === 'provider_get' ? cloud : action === 'provider_save' ? recorded('studio_agent.provider_save', 'cloud') : null))
    await c.chooseCloudModel('Qwen3.8-Omni-Flash')
    const saved = client.agent.mock.calls.find(([a]) => a === 'provider_save')[1]
    expect(saved.base_url).toBe(cloud.cloud_base_url)
    expect(saved.api_key).toBe(null)
    expect(recorded('studio_agent.provider_save', 'cloud').using_cloud_key).toBe(true)
  })

  it('an approval_result event removes the card, whoever answered', async () => {
    const { chat: c } = chat(during)
    await c.mount()
    const pushed = recorded('event.studio-agent-event', 'session')
      .map((p) => ({ ...p, session: session.id }))
      .filter((p) => p.event.type === 'approval_result')
    expect(c.approvals()).toHaveLength(1)
    c.onEvent({ ...pushed[0], event: { ...pushed[0].event, request: c.approvals()[0].request } })
    expect(c.approvals()).toHaveLength(0)
  })
})

describe('cloud connection and cloud jobs', () => {
  it.each([
    ['address only', { address: 'https://cloud.example', mode: 'none' }, { baseUrl: 'https://cloud.example', developerKey: null }],
    ['typed key', { address: 'https://cloud.example', mode: 'input', key: ' sk-1 ' }, { baseUrl: 'https://cloud.example', developerKey: 'sk-1' }],
    ['account key', { address: 'https://cloud.example', mode: 'select', keyId: 3 }, { baseUrl: 'https://cloud.example', developerKey: null }],
  ])('saves the connection: %s', (_name, card, args) => {
    expect(connectionSave(card)).toEqual({ problem: '', args })
  })
  it('the address alone is taken, without a key', () => {
    expect(recorded('save_cloud_connection', 'fresh')).toEqual({ baseUrl: 'https://cloud.example', hasKey: false })
  })
  it.each([
    [{ address: 'cloud.example', mode: 'none' }],
    [{ address: 'https://cloud.example', mode: 'input', key: ' ' }],
    [{ address: 'https://cloud.example', mode: 'select', keyId: null }],
  ])('refuses before sending %o', (card) => {
    expect(connectionSave(card).problem).not.toBe('')
  })

  it('lists jobs under the stored modes and reads their time and saved file', () => {
    for (const type of ['image', 'video']) expect(accepted('cloud_studio_jobs', 'mode')).toContain(cloudJobMode(type))
    const [job] = recorded('cloud_studio_jobs', 'cloud')
    expect(job.mode).toBe(cloudJobMode('image'))
    const row = cloudJobRow(job)
    expect(row.createdAt).toBe(job.created)
    expect(row.outputPath).toBe(job.outputs[0].path)
  })
})

describe('performance monitor', () => {
  it('names each disk and reads each network rate', () => {
    const sample = recorded('system_monitor', 'running')
    expect(diskName(sample.disks[0])).toBe('数据盘（/srv）')
    expect(diskName({ mount: '/', label: '/' })).toBe('/')
    expect(diskName({ mount: '/data', label: '' })).toBe('/data')
    expect(networkRates(sample.networks[0])).toBe('接收 2.0 MB/s · 发送 180.0 KB/s')
    // Its small chart: one point a sample, the kept minute across.
    const kept = [{ ...sample, timestamp_ms: sample.timestamp_ms - 1000, cpu: { ...sample.cpu, utilization: 0 } }, sample]
    expect(sparkline(kept, (s) => s.cpu.utilization, { width: 120, height: 28, max: 100 }))
      .toBe(`0.0,28.0 120.0,${(28 - (28 * sample.cpu.utilization) / 100).toFixed(1)}`)
    expect(sparkline([sample], (s) => s.cpu.utilization)).toBe('')
  })
})

describe('update check', () => {
  it('with no update source set up says so, not that this version is the latest', () => {
    const none = recorded('check_app_update', 'fresh')
    expect(updateDecision(none, { manual: true })).toBe('no-source')
    expect(updateDecision(none, { manual: false })).toBe('none')
    expect(updateDecision(withChanges(recorded('check_app_update', 'bound'), { has_update: false }), { manual: true })).toBe('latest')
    expect(updateDecision(recorded('check_app_update', 'bound'), { manual: true })).toBe('open')
  })
})

describe('notices', () => {
  it('a notice goes when the owner changes page, and stays on a refresh of the same page', () => {
    const studio = createStudio({ client: { preview: false, studio: vi.fn(() => new Promise(() => {})), owner: {} }, win: null })
    studio.setView('settings', true)
    studio.state.notice = '没有找到本机 ComfyUI'
    studio.setView('settings', true)
    expect(studio.state.notice).toBe('没有找到本机 ComfyUI')
    studio.showError('操作未完成')
    studio.setView('tasks', true)
    expect([studio.state.notice, studio.state.error]).toEqual(['', ''])
  })
})
