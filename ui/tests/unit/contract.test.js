// The pages against the back end's recorded replies: the values they send
// for enumerated arguments are ones the back end accepts, the fields each
// page reads are in the replies it reads them from, and the preview answers
// with nothing but recordings.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { memberChains, readsPresent, unrecordedReads } from './reads.js'
import { acceptedArguments, hasRecordedReply, recordedReply, valuesAt } from './recorded.js'
import { SESSION_PERMISSIONS } from '../../src/studio/logic/agent.js'
import { cloudJobMode, cloudModelType } from '../../src/studio/logic/cloud.js'
import { expansionMode } from '../../src/studio/logic/forms.js'
import { createStudioClient } from '../../src/studio/client.js'
import * as STUDIO_CONSTANTS from '../../src/studio/constants.js'

const source = (file) => readFileSync(new URL(`../../src/${file}`, import.meta.url), 'utf8')
const all = (re, text) => [...text.matchAll(re)].map((m) => m[1])
const accepted = acceptedArguments()
// What an argument in the code stands for: a quoted text, or a named
// constant of the studio's; anything else stays as written, so it fails.
const argumentValue = (arg) => {
  const text = arg.trim()
  const quoted = text.match(/^'([^']*)'$/)
  if (quoted) return quoted[1]
  return typeof STUDIO_CONSTANTS[text] === 'string' ? STUDIO_CONSTANTS[text] : text
}

// What each page sends, read from its own code. `drift` holds values sent
// today that the back end refuses or reads as another, each with the page
// that sends it; the test names them and fails on any other.
const SENT = [
  {
    arg: ['studio_agent.permission', 'permission'],
    values: () => SESSION_PERMISSIONS.map(([value]) => value),
    drift: {},
  },
  {
    arg: ['studio.import_model', 'role'],
    values: () => [
      ...JSON.parse(source('studio/pages/ModelLibrary.vue').match(/const ROLES = (\[[^\]]*\])/)[1].replaceAll("'", '"')),
      // `role` is the loop over ROLES above.
      ...['studio/pages/ModelLibrary.vue', 'studio/pages/ModelRun.vue']
        .flatMap((f) => all(/importModel\(([^)]*)\)/g, source(f))).filter((a) => a !== 'role').map(argumentValue),
    ],
    drift: {},
  },
  {
    arg: ['studio.expand_h3_prompt', 'mode'],
    // Every task and override the creator can meet, and none.
    values: () => ['t2v', 'i2v', 'fl2v', 'ref2v', 't2va', 'i2va', 'x', ''].flatMap((m) => [
      expansionMode({ tela: { task: m } }, {}), expansionMode({}, { overrides: { mode: m } })]),
    drift: {},
  },
  { arg: ['cloud_studio_models', 'modelType'], values: () => ['images', 'video'].map(cloudModelType), drift: {} },
  { arg: ['cloud_studio_jobs', 'mode'], values: () => ['images', 'video'].map(cloudModelType).map(cloudJobMode), drift: {} },
  { arg: ['cloud_studio_submit', 'mode'], values: () => ['images', 'video'].map(cloudModelType).map(cloudJobMode), drift: {} },
  {
    arg: ['studio.prepare', 'id'],
    // The items the pages name, and the catalogue's models they offer to fetch.
    values: () => [
      ...['studio/pages/ModelLibrary.vue', 'studio/pages/AiStudioCreator.vue'].flatMap((f) => all(/'prepare', \{ id: '([^']+)'/g, source(f))),
      ...all(/install: '([^']+)'/g, source('studio/pages/StudioSettings.vue')),
      ...all(/alt: \['([^']+)'/g, source('studio/pages/StudioSettings.vue')),
      ...recordedReply('studio.snapshot', 'fresh').catalog.map((c) => c.id),
    ],
    drift: {},
  },
  // The assistant the owner picks is one of those external_status names.
  ...['studio_agent.external_models', 'studio_agent.select_external'].map((action) => ({
    arg: [action, 'assistant'],
    values: () => recordedReply('studio_agent.external_status', 'found').map((a) => a.id || a),
    drift: {},
  })),
]

describe('values the pages send', () => {
  it.each(SENT.map((s) => [s.arg.join(' '), s]))('%s is one the back end accepts', (_, s) => {
    const allowed = accepted.arguments[s.arg[0]]?.[s.arg[1]]
    expect(allowed, 'exported by the back end').toBeTruthy()
    const sent = [...new Set(s.values())]
    expect(sent.length).toBeGreaterThan(0)
    const refused = sent.filter((v) => !allowed.includes(v) && !(v in s.drift))
    expect(refused, `accepted: ${allowed.join(', ')}`).toEqual([])
  })
  for (const s of SENT) {
    for (const [value, where] of Object.entries(s.drift)) {
      it.todo(`${s.arg.join(' ')}: "${value}" from ${where} is not accepted by the back end`)
    }
  }
})

// Per page: the replies it reads and the fields it reads from them, as the
// back end names them. `pending` lists fields the page does not read yet
// (it reads another name today); those are checked in the recording only.
const GUARDS = [
  {
    page: 'StudioSettings.vue', files: ['studio/pages/StudioSettings.vue', 'studio/logic/downloads.js', 'studio/logic/engines.js', 'studio/logic/models.js'],
    reads: { 'studio.model_cleanup_preview/migrated': ['entries[].id', 'entries[].name', 'entries[].old_root', 'entries[].can_clean'] },
    pending: [],
  },
  {
    page: 'PerformanceMonitor.vue', files: ['studio/pages/PerformanceMonitor.vue', 'studio/monitor.js', 'studio/logic/format.js', 'studio/logic/monitor.js'],
    reads: { 'system_monitor/running': ['cpu.utilization', 'memory.used', 'memory.total', 'disks[].mount', 'disks[].read', 'disks[].write', 'networks[].name', 'networks[].receive', 'networks[].send', 'gpus[].label', 'gpus[].utilization', 'gpus[].memory_used', 'gpus[].memory_total', 'gpus[].shared_used', 'gpus[].temperature_c'] },
    pending: [],
  },
  {
    page: 'StudioAgent.vue', files: ['studio/pages/StudioAgent.vue', 'studio/agent.js'],
    reads: {
      'studio_agent.open/approval': ['session.id', 'session.permission', 'events[].id', 'events[].type', 'running'],
      'studio_agent.list/session': ['[].id', '[].title'],
      'event.studio-agent-event/session': ['[].session', '[].event.type'],
    },
    pending: [],
  },
  {
    page: 'CloudGenerationPanel.vue', files: ['studio/pages/CloudGenerationPanel.vue', 'studio/cloud.js', 'studio/logic/cloud.js', 'studio/logic/format.js'],
    reads: {
      'cloud_studio_jobs/cloud': ['[].id', '[].status', '[].prompt', '[].model_title', '[].created', '[].outputs[].path'],
      'cloud_studio_models/cloud': ['items[].code', 'items[].title', 'items[].params', 'items[].schema'],
      'cloud_studio_auto_auth/cloud': ['authorized'],
    },
    pending: [],
  },
  {
    page: 'CloudWorkflowGrid.vue', files: ['studio/pages/CloudWorkflowGrid.vue', 'studio/logic/cloud.js', 'studio/logic/downloads.js', 'studio/logic/format.js', 'studio/logic/jobs.js', 'studio/logic/lipsync.js', 'studio/logic/platform.js', 'studio/logic/progress.js', 'studio/logic/readiness.js', 'studio/logic/workflows.js', 'studio/workspace.js'],
    reads: {
      'list_cloud_workflows/installed': ['[].id', '[].slug', '[].name', '[].version', '[].models[].local_ready', '[].models[].matched_by', '[].installed_workflow_id', '[].installed_version', '[].update_available'],
      'studio.workflow_dependencies/jobs': ['resources[].status', 'resources[].download_id', 'runnable'],
    },
    pending: [],
  },
  {
    page: 'CloudWorkflowGrid.vue (lip-sync card)', files: ['studio/pages/CloudWorkflowGrid.vue', 'studio/logic/cloud.js', 'studio/logic/downloads.js', 'studio/logic/format.js', 'studio/logic/jobs.js', 'studio/logic/lipsync.js', 'studio/logic/platform.js', 'studio/logic/progress.js', 'studio/logic/readiness.js', 'studio/logic/workflows.js'],
    reads: {
      'studio.snapshot/lipsync-failed': [
        'workflows[].runnable', 'workflows[].lipsync.total_bytes', 'workflows[].lipsync.files[].id', 'workflows[].lipsync.files[].name',
        'workflows[].lipsync.files[].size', 'workflows[].lipsync.files[].status', 'workflows[].lipsync.files[].bytes',
        'workflows[].lipsync.files[].bytes_per_second', 'workflows[].lipsync.files[].failure_reason',
        'workflows[].lipsync.environment.comfy', 'workflows[].lipsync.environment.comfy_path', 'workflows[].lipsync.environment.python',
        'workflows[].lipsync.environment.python_path', 'workflows[].lipsync.environment.python_in_use',
        'workflows[].lipsync.environment.ffmpeg', 'workflows[].lipsync.environment.ffmpeg_path',
        'workflows[].lipsync.environment.runtime_root', 'workflows[].lipsync.environment.download_id',
        'jobs[].id', 'jobs[].status', 'jobs[].message', 'jobs[].workflow.id',
      ],
      'studio.snapshot/lipsync-environment': ['downloads[].id', 'downloads[].status', 'downloads[].message'],
      'studio.lipsync_download/lipsync': ['id', 'status', 'message'],
      'studio.workflow_dependencies/lipsync': ['runnable', 'blocker'],
    },
    pending: [],
  },
  {
    page: 'AiStudioMediaModal.vue (download job)', files: ['studio/pages/AiStudioMediaModal.vue', 'studio/logic/format.js', 'studio/logic/forms.js', 'studio/logic/jobs.js', 'studio/logic/lipsync.js', 'studio/logic/progress.js'],
    reads: { 'studio.job/lipsync-failed': ['id', 'status', 'message', 'seed', 'workflow.id'] },
    pending: [],
  },
  {
    page: 'AiStudioCreator.vue', files: ['studio/pages/AiStudioCreator.vue'],
    reads: { 'studio.expand_h3_prompt/fresh': ['prompt', 'source'], 'studio.queue/jobs': ['id', 'status'] },
    pending: [],
  },
  {
    page: 'AiStudioTasks.vue', files: ['studio/pages/AiStudioTasks.vue', 'studio/pages/AiStudioMediaModal.vue', 'studio/logic/downloads.js', 'studio/logic/format.js', 'studio/logic/forms.js', 'studio/logic/jobs.js', 'studio/logic/lipsync.js', 'studio/logic/progress.js', 'studio/workspace.js'],
    reads: {
      'studio.snapshot/jobs': ['jobs[].id', 'jobs[].status', 'jobs[].message', 'jobs[].outputs', 'jobs[].outputs[].name', 'jobs[].workflow',
        'outputs_folder', 'downloads'],
      'studio.job/jobs': ['request', 'seed', 'workflow'],
    },
    pending: [],
  },
  {
    page: 'DownloadControls.vue', files: ['studio/pages/DownloadControls.vue', 'studio/pages/AiStudioTasks.vue', 'studio/logic/downloads.js', 'studio/logic/format.js', 'studio/logic/jobs.js', 'studio/logic/lipsync.js', 'studio/logic/readiness.js', 'studio/workspace.js'],
    reads: {
      'studio.snapshot/downloading': ['downloads[].id', 'downloads[].status', 'downloads[].title', 'downloads[].bytes', 'downloads[].total', 'downloads[].bytes_per_second'],
      'studio.snapshot/download_failed': ['downloads[].message'],
      'studio.workflow_dependencies/downloading': ['resources[].status', 'resources[].download_id'],
    },
    pending: [],
  },
  {
    page: 'StudioAgent.vue (outside assistants and setup)', files: ['studio/pages/StudioAgent.vue', 'studio/agent.js', 'studio/logic/agent.js'],
    reads: {
      'studio_agent.external_status/found': ['[].id', '[].label'],
      'studio_agent.external_models/found': ['[].id', '[].name'],
      'studio_agent.open/setup': ['events[].id', 'events[].type'],
    },
    pending: [],
  },
  {
    page: 'ComputeBenchmark.vue', files: ['views/ComputeBenchmark.vue', 'logic/benchmark.js', 'studio/logic/progress.js', 'studio/logic/snapshots.js'],
    reads: {
      'benchmark_fetch_cases/benchmark': [
        'cases[].id', 'cases[].code', 'cases[].workflow_slug', 'cases[].title', 'cases[].subtitle', 'cases[].engine',
        'cases[].params', 'cases[].assets', 'cases[].min_vram_gb', 'cases[].excellent_sec', 'cases[].pass_sec',
        'cases[].hard_timeout_sec', 'cases[].require_benchmark', 'cases[].passed', 'cases[].grade', 'cases[].best_run',
        'cases[].latest_run', 'summary.total_cases', 'summary.required_cases', 'summary.unlocked_count',
        'summary.can_dispatch', 'hardware.gpu_name',
      ],
      'benchmark_start_run/benchmark': ['run_no', 'challenge_seed'],
      'benchmark_finish_run/benchmark': ['passed', 'grade', 'message', 'summary'],
      'studio.queue/benchmark': ['id'],
      'studio.snapshot/benchmark_audio': ['jobs[].outputs[].audio.duration'],
      'studio.snapshot/benchmark_archive_failed': ['jobs[].status', 'jobs[].message'],
      'studio.snapshot/benchmark': ['jobs[].id', 'jobs[].status', 'jobs[].message', 'jobs[].outputs[].name', 'outputs_folder',
        'jobs[].outputs[].width', 'jobs[].outputs[].height', 'workflows[].id', 'workflows[].name', 'workflows[].engine',
        'workflows[].fields[].key'],
      'list_cloud_workflows/installed': ['[].slug', '[].installed_workflow_id'],
      'system_monitor/running': ['gpus[].utilization', 'gpus[].memory_used', 'gpus[].memory_total', 'gpus[].temperature_c'],
    },
    pending: [],
  },
  {
    page: 'OwnerOverview.vue', files: ['views/OwnerOverview.vue', 'logic/status.js', 'logic/benchmark.js', 'shell.js'],
    reads: {
      'get_agent_status/busy': ['running', 'bound', 'configured', 'sharing', 'state', 'reason', 'device_id', 'started_at',
        'runtime_backend', 'base_url', 'comfy_url', 'active_attempt.attempt_id', 'active_attempt.phase', 'progress.node',
        'progress.current', 'progress.total', 'progress.stage', 'progress.total_nodes'],
      'get_comfy_queue/busy': ['reachable', 'queue_running', 'queue_pending'],
      'get_comfy_queue/no_comfyui': ['reachable', 'error'],
      'get_order_history/ready': ['summary.today_earning_minor', 'summary.total_earning_minor',
        'summary.today_completed_orders', 'summary.credit_score'],
    },
    pending: [],
  },
  {
    page: 'OrderHistory.vue', files: ['views/OrderHistory.vue', 'logic/history.js'],
    reads: {
      'get_order_history/ready': ['items[].attempt_id', 'items[].task_id', 'items[].state', 'items[].job_state',
        'items[].created_at', 'items[].amount_minor', 'items[].earning_state', 'summary.total_earning_minor',
        'summary.today_earning_minor', 'summary.pending_minor', 'summary.available_minor', 'summary.withdrawing_minor',
        'summary.paid_minor', 'summary.held_minor', 'summary.payout_count', 'summary.completed_orders',
        'summary.today_completed_orders', 'summary.device_completed_orders', 'summary.acceptance_rate', 'summary.credit_score'],
    },
    pending: [],
  },
  {
    page: 'RuntimeLogs.vue', files: ['views/RuntimeLogs.vue', 'logic/logs.js'],
    reads: { 'get_runtime_logs/no_comfyui': ['[].id', '[].occurred_at', '[].level', '[].event', '[].message'] },
    pending: [],
  },
  {
    page: 'MachineDiagnostics.vue', files: ['views/MachineDiagnostics.vue', 'logic/diagnostics.js', 'logic/benchmark.js'],
    reads: {
      'run_diagnostics/busy': ['hardware.os.version', 'hardware.os.name', 'hardware.os.build', 'hardware.os.arch',
        'hardware.cpu.model', 'hardware.cpu.logical_cores', 'hardware.cpu.physical_cores', 'hardware.memory.total_bytes',
        'hardware.memory.available_bytes', 'hardware.accelerators', 'hardware_error', 'comfyui.reachable', 'checked_at'],
    },
    pending: [],
  },
  {
    page: 'DeviceBinding.vue', files: ['views/DeviceBinding.vue'],
    reads: { 'list_applications/unbound': ['[].id', '[].name'] },
    pending: [],
  },
  {
    page: 'UpdateBanner.vue', files: ['views/UpdateBanner.vue', 'shell.js'],
    reads: { 'check_app_update/bound': ['has_update', 'latest_version', 'download_url', 'sha256', 'update_mode'] },
    pending: [],
  },
]

describe('fields each page reads', () => {
  for (const g of GUARDS) {
    it(`${g.page}: every field it reads is in the recorded replies`, () => {
      for (const [reply, fields] of Object.entries(g.reads)) {
        const [folder, state] = reply.split('/')
        expect(hasRecordedReply(folder, state), `${reply} is recorded`).toBe(true)
        const value = recordedReply(folder, state)
        for (const field of fields) expect(valuesAt(value, field), `${reply}: ${field}`).not.toBe(null)
      }
    })
    it(`${g.page}: its code reads each of those fields`, () => {
      const text = g.files.map(source).join('\n')
      const names = new Set(Object.values(g.reads).flat().flatMap((f) => f.split('.')).map((p) => p.replace('[]', '')).filter(Boolean))
      const unread = [...names].filter((n) => !g.pending.includes(n) && !new RegExp(`\\b${n}\\b`).test(text))
      expect(unread).toEqual([])
    })
    for (const field of g.pending) it.todo(`${g.page} reads ${field} as the back end sends it`)
  }
})

// Per page: the names its code holds a reply, or a part of one, in. The
// members read after each name are found in the code itself, and each must
// be in some recorded state of that reply, so renaming a member on either
// side fails here.
const READERS = [
  {
    page: 'MachineDiagnostics.vue', files: ['views/MachineDiagnostics.vue'],
    roots: {
      report: 'run_diagnostics', hw: 'run_diagnostics hardware',
      probe: 'run_diagnostics comfyui', os: 'run_diagnostics hardware.os', cpu: 'run_diagnostics hardware.cpu',
      m: 'run_diagnostics hardware.memory', d: 'run_diagnostics hardware.accelerators[]',
    },
  },
  {
    page: 'OwnerOverview.vue', files: ['views/OwnerOverview.vue', 'logic/status.js'],
    roots: {
      'state.status': 'get_agent_status', 'state.queue': 'get_comfy_queue', 'state.history': 'get_order_history',
      status: 'get_agent_status', queue: 'get_comfy_queue', attempt: 'get_agent_status active_attempt',
    },
  },
  {
    page: 'RuntimeLogs.vue', files: ['views/RuntimeLogs.vue', 'logic/logs.js'],
    roots: { row: 'get_runtime_logs', entry: 'get_runtime_logs' },
  },
  {
    page: 'OrderHistory.vue', files: ['views/OrderHistory.vue'],
    roots: { 'state.history': 'get_order_history' },
  },
]

describe('members each page reads', () => {
  it.each([
    ['a chain after the name', 'x = r.a?.b', [['a', 'b']]],
    ["a ref's value, an index and a call", 'r.value.list[0].n; r.list.map(f)', [['list', '[]', 'n'], ['list']]],
    ['no other name that ends in it', 'pr.a; q.r.b', []],
  ])('finds %s', (_, text, chains) => expect(memberChains(text, 'r')).toEqual(chains))
  it.each([
    [{ a: [{ b: 1 }, { c: 2 }] }, ['a', 'c'], true],
    [{ a: [] }, ['a', 'b'], false],
    [{ a: 'text' }, ['a', 'length'], true],
    [{ a: null }, ['a', 'b'], false],
  ])('reads %j at %j: %s', (value, chain, present) => expect(readsPresent(value, chain)).toBe(present))

  it.each(READERS.map((r) => [r.page, r]))('%s reads only members the back end sends', (_, r) => {
    const text = r.files.map(source).join('\n')
    expect(unrecordedReads(text, r.roots)).toEqual([])
  })
})

describe('the preview', () => {
  it('answers the studio, the assistant, the cloud and the monitor with recorded replies only', async () => {
    const client = createStudioClient({ preview: true, owner: {} })
    expect(await client.studio('snapshot')).toEqual(recordedReply('studio.snapshot', 'jobs'))
    expect(await client.agent('open', { session: 'x' })).toEqual(recordedReply('studio_agent.open', 'session'))
    expect(await client.cloud('cloud_studio_jobs', { mode: 'images' })).toEqual(recordedReply('cloud_studio_jobs', 'cloud'))
    expect(await client.monitor()).toEqual(recordedReply('system_monitor', 'running'))
    expect(await client.owner.cloudWorkflows()).toEqual(recordedReply('list_cloud_workflows', 'installed'))
    // What was never recorded, or needs the desktop, is refused.
    await expect(client.studio('open_data')).rejects.toThrow(STUDIO_CONSTANTS.NO_BRIDGE)
    await expect(client.agent('open_workspace', { session: 'x' })).rejects.toThrow(STUDIO_CONSTANTS.NO_BRIDGE)
    await expect(client.cloud('cloud_studio_open_asset', { path: '/x.png' })).rejects.toThrow(STUDIO_CONSTANTS.NO_BRIDGE)
    await expect(client.studio('no_such_action')).rejects.toThrow(STUDIO_CONSTANTS.NO_BRIDGE)
  })
})
