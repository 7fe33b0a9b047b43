// The pages against the back end's recorded replies: the values they send
// for enumerated arguments are ones the back end accepts, the fields each
// page reads are in the replies it reads them from, and the preview answers
// with nothing but recordings.
import { readFileSync, readdirSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { codeOf, definition, destructured, memberChains, readsPresent, unrecordedReads } from './reads.js'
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

// What a page reads by a quoted name rather than after a name that holds
// the reply, which the members found in its code (below) cannot see: the
// order history's summary cards by key, its table's rows by `attempt_id`.
const GUARDS = [
  {
    page: 'OrderHistory.vue', files: ['views/OrderHistory.vue', 'logic/history.js'],
    reads: {
      'get_order_history/ready': ['items[].attempt_id', 'summary.total_earning_minor',
        'summary.today_earning_minor', 'summary.pending_minor', 'summary.available_minor', 'summary.withdrawing_minor',
        'summary.paid_minor', 'summary.held_minor', 'summary.payout_count', 'summary.completed_orders',
        'summary.today_completed_orders', 'summary.device_completed_orders', 'summary.credit_score'],
    },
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
      const unread = [...names].filter((n) => !new RegExp(`\\b${n}\\b`).test(text))
      expect(unread).toEqual([])
    })
  }
})

// Where the pages hold the studio's replies. A job of the list holds its
// outputs whole, as the whole job does (the page builds an output's id and
// path again).
const SNAPSHOT = 'studio.snapshot'
const LISTED_JOB = `${SNAPSHOT} jobs[]`
const OUTPUT = [`${LISTED_JOB}.outputs[]`, 'studio.job outputs[]']
const WORKFLOW = `${SNAPSHOT} workflows[]`
const MODEL = `${SNAPSHOT} models[]`
const CATALOGUE = `${SNAPSHOT} catalog[]`
const DOWNLOAD = `${SNAPSHOT} downloads[]`
const ENGINES = ['comfy', 'llama', 'tela']
const CASE = 'benchmark_fetch_cases cases[]'
const FIELD = `${WORKFLOW}.fields[]`
const PLATFORM_WORKFLOW = 'list_cloud_workflows []'
const CARD = [WORKFLOW, PLATFORM_WORKFLOW]
const DEPENDENCIES = 'studio.workflow_dependencies'
// A bundle refused for a model another workflow pinned, as the page is thrown it.
const PIN_CONFLICT = 'studio.import_workflow error'
const CLOUD_MODEL = 'cloud_studio_models items[]'
// What the cloud card holds of the account, from each command that answers with it.
const CLOUD_AUTH = ['cloud_studio_auto_auth', 'cloud_studio_login', 'cloud_studio_save_key', 'cloud_studio_select_user_key',
  'cloud_studio_logout']
// An event of the assistant's session, as the session's log or as pushed;
// a compact answers with the event it writes into the log.
const AGENT_EVENT = ['studio_agent.open events[]', 'event.studio-agent-event [].event', 'studio_agent.compact']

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
      summary: 'get_order_history summary',
    },
    within: { attemptProgress: { p: 'get_agent_status progress' } },
  },
  {
    page: 'RuntimeLogs.vue', files: ['views/RuntimeLogs.vue', 'logic/logs.js'],
    roots: { row: 'get_runtime_logs', entry: 'get_runtime_logs' },
  },
  {
    page: 'OrderHistory.vue', files: ['views/OrderHistory.vue'],
    roots: { 'state.history': 'get_order_history', row: 'get_order_history items[]' },
  },
  {
    page: 'the owner views\' shell', files: ['shell.js'],
    roots: {
      status: 'get_agent_status', 'state.status': 'get_agent_status', probe: 'get_comfy_queue', history: 'get_order_history',
      conn: ['get_cloud_connection', 'save_cloud_connection'],
    },
  },
  {
    page: 'App.vue and its header', files: ['App.vue', 'components/AppHeader.vue'],
    roots: { 'state.status': 'get_agent_status', 'state.diagnostics': 'run_diagnostics', a: 'run_diagnostics hardware.accelerators[]' },
  },
  {
    page: 'OrderHistory.vue (its rules)', files: ['logic/history.js'],
    roots: { item: 'get_order_history items[]', s: 'get_order_history summary' },
  },
  { page: 'MachineDiagnostics.vue (its rules)', files: ['logic/diagnostics.js'], roots: { os: 'run_diagnostics hardware.os' } },
  {
    page: 'DeviceBinding.vue', files: ['views/DeviceBinding.vue'],
    roots: { app: 'list_applications []', auth: 'cloud_studio_save_key' },
  },
  { page: 'UpdateBanner.vue (its rules)', files: ['logic/update.js'], roots: { info: 'check_app_update' } },
  {
    page: 'ComputeBenchmark.vue', files: ['views/ComputeBenchmark.vue'],
    roots: {
      answer: 'benchmark_fetch_cases', 'state.benchmark': 'benchmark_fetch_cases', summary: 'benchmark_fetch_cases summary',
      c: CASE, selected: CASE, benchCase: CASE, started: 'benchmark_start_run',
      verdict: 'benchmark_finish_run', 'run.verdict': 'benchmark_finish_run',
      snap: 'system_monitor', gpuSample: 'system_monitor gpus[]',
      job: ['studio.queue', LISTED_JOB],
    },
  },
  {
    page: 'ComputeBenchmark.vue (its rules)', files: ['logic/benchmark.js'],
    roots: {
      diagnostics: 'run_diagnostics', a: 'run_diagnostics hardware.accelerators[]', gpu: 'run_diagnostics hardware.accelerators[]',
      cases: 'benchmark_fetch_cases', benchCase: CASE, p: `${CASE}.params`, prepared: 'benchmark_prepare_assets',
      run: 'benchmark_start_run', snapshot: SNAPSHOT, job: LISTED_JOB, out: OUTPUT,
      w: WORKFLOW, workflow: WORKFLOW, f: `${WORKFLOW}.fields[]`, c: 'list_cloud_workflows []',
    },
  },
  {
    page: 'UpdateBanner.vue', files: ['views/UpdateBanner.vue'],
    roots: { info: 'check_app_update', 'banner.info': 'check_app_update', p: 'event.app-update___state []' },
  },
  {
    page: 'StudioOverview.vue', files: ['studio/pages/StudioOverview.vue'],
    roots: { snap: SNAPSHOT, job: LISTED_JOB },
  },
  {
    page: 'AiStudioAssets.vue', files: ['studio/pages/AiStudioAssets.vue'],
    roots: { 'state.snapshot': SNAPSHOT, job: LISTED_JOB, output: OUTPUT },
  },
  {
    page: 'MediaThumb.vue', files: ['studio/pages/MediaThumb.vue'],
    roots: { 'props.output': OUTPUT, output: OUTPUT, asset: 'studio.asset' },
  },
  { page: 'JobProgress.vue', files: ['studio/pages/JobProgress.vue'], roots: { job: LISTED_JOB } },
  { page: 'ModelRun.vue', files: ['studio/pages/ModelRun.vue'], roots: { 'state.snapshot': SNAPSHOT, m: MODEL } },
  {
    page: 'ModelLibrary.vue', files: ['studio/pages/ModelLibrary.vue'],
    // A row is a library model or a catalogue entry (modelRows).
    roots: { 'state.snapshot': SNAPSHOT, d: DOWNLOAD, m: [MODEL, CATALOGUE], row: [MODEL, CATALOGUE] },
    made: ['installed', 'recommended'],
  },
  { page: 'DownloadSettings.vue', files: ['studio/pages/DownloadSettings.vue'], roots: { 'state.snapshot': SNAPSHOT } },
  {
    page: 'LocalApiSettings.vue', files: ['studio/pages/LocalApiSettings.vue'],
    roots: { 'state.snapshot': SNAPSHOT, api: `${SNAPSHOT} local_api` },
  },
  { page: 'DownloadControls.vue', files: ['studio/pages/DownloadControls.vue'], roots: { transfer: DOWNLOAD } },
  {
    page: 'StudioSettings.vue', files: ['studio/pages/StudioSettings.vue'],
    roots: { 'state.snapshot': SNAPSHOT, d: DOWNLOAD, v: ENGINES.map((kind) => `${SNAPSHOT} engines.${kind}.versions[]`) },
  },
  {
    page: 'StudioAgent.vue', files: ['studio/pages/StudioAgent.vue'],
    roots: {
      s: 'studio_agent.list []', a: AGENT_EVENT, model: 'studio_agent.external_models []',
    },
  },
  {
    page: 'StudioAgent.vue (its chat)', files: ['studio/agentChat.js'],
    roots: { s: 'studio_agent.list []' },
    within: {
      onEvent: { body: 'event.studio-agent-event []' },
      openSession: { answer: 'studio_agent.open' },
      newSession: { created: 'studio_agent.new' },
      sessionAction: { answer: ['studio_agent.delete', 'studio_agent.fork', 'studio_agent.compact', 'studio_agent.stop'] },
      loadInstructions: { answer: 'studio_agent.config_get' },
      saveInstructions: { saved: 'studio_agent.config_save', answer: 'studio_agent.session_instructions' },
      loadProvider: { answer: 'studio_agent.provider_get' },
      chooseEngine: { answer: 'studio_agent.select_remote' },
      chooseExternal: { answer: 'studio_agent.select_external' },
      showEngine: { session: ['studio_agent.open session', 'studio_agent.select_remote', 'studio_agent.select_external'] },
      forkAt: { answer: 'studio_agent.fork_at' },
    },
  },
  {
    page: 'CloudGenerationPanel.vue', files: ['studio/pages/CloudGenerationPanel.vue'],
    // A job's row is the job with what cloudJobRow adds.
    roots: { 'state.auth': 'cloud_studio_auto_auth', m: CLOUD_MODEL, job: 'cloud_studio_jobs []' },
    made: ['createdAt', 'outputPath', 'label', 'tone', 'ended'],
  },
  {
    page: 'CloudGenerationPanel.vue (its panel)', files: ['studio/cloudPanel.js'],
    roots: { m: CLOUD_MODEL, model: CLOUD_MODEL, first: CLOUD_MODEL, 'state.auth': 'cloud_studio_auto_auth' },
    within: { loadModels: { answer: 'cloud_studio_models' } },
  },
  {
    page: 'CloudConnectionSettings.vue', files: ['studio/pages/CloudConnectionSettings.vue'],
    roots: { 'card.auth': CLOUD_AUTH, conn: 'get_cloud_connection', view: 'save_cloud_connection', k: 'cloud_studio_list_user_keys items[]' },
    within: {
      load: { auth: 'cloud_studio_auto_auth' }, loadKeys: { answer: 'cloud_studio_list_user_keys' },
      save: { auth: ['cloud_studio_save_key', 'cloud_studio_select_user_key'] },
    },
  },
  {
    page: 'CloudWorkflowGrid.vue', files: ['studio/pages/CloudWorkflowGrid.vue'],
    // A card is a local workflow or a platform one with what the page adds
    // (platformCard); the install dialog's models are the platform's.
    roots: {
      'state.snapshot': SNAPSHOT, card: CARD, c: CARD, w: CARD, job: [LISTED_JOB, 'studio.lipsync_download'], j: LISTED_JOB,
      pending: LISTED_JOB, m: `${PLATFORM_WORKFLOW}.models[]`, resource: `${DEPENDENCIES} resources[]`, n: `${DEPENDENCIES} node_packs[]`,
      x: `${DEPENDENCIES} node_packs[]`,
    },
    within: { environmentItem: { d: DOWNLOAD } },
    made: ['source', 'key', 'slug', 'local', 'installed', 'localId', 'updateAvailable', 'reuse'],
  },
  {
    page: 'AiStudioCreator.vue', files: ['studio/pages/AiStudioCreator.vue'],
    // A form field is the workflow's with its label and control (formPlan).
    roots: {
      'state.snapshot': SNAPSHOT, w: WORKFLOW, workflow: WORKFLOW, j: LISTED_JOB, job: LISTED_JOB, activeJob: LISTED_JOB,
      latestJob: LISTED_JOB, answer: 'studio.expand_h3_prompt', a: 'studio.expand_h3_prompt',
      f: FIELD, field: FIELD, m: MODEL,
    },
    made: ['label', 'control'],
  },
  {
    page: 'AiStudioTasks.vue', files: ['studio/pages/AiStudioTasks.vue'],
    roots: {
      'state.snapshot': SNAPSHOT, w: WORKFLOW, j: LISTED_JOB, chosen: LISTED_JOB, row: [LISTED_JOB, DOWNLOAD],
      output: OUTPUT,
    },
  },
  {
    page: 'AiStudioMediaModal.vue', files: ['studio/pages/AiStudioMediaModal.vue'],
    // The job shown is the list's entry over the whole job (jobWithDetail).
    roots: {
      'state.snapshot': SNAPSHOT, j: LISTED_JOB, read: 'studio.job', whole: 'studio.job',
      job: [LISTED_JOB, 'studio.job'], w: WORKFLOW, workflow: WORKFLOW, output: OUTPUT,
    },
  },
  {
    page: 'the studio workspace', files: ['studio/workspace.js'],
    roots: { 'state.snapshot': SNAPSHOT },
    within: {
      refreshSnapshot: { next: SNAPSHOT }, applySnapshot: { snapshot: SNAPSHOT, d: DOWNLOAD }, queue: { job: 'studio.queue' },
      withPinConfirmation: { error: PIN_CONFLICT, conflict: PIN_CONFLICT },
      exportAsset: { output: OUTPUT }, platformWorkflowOf: { w: PLATFORM_WORKFLOW }, localIdOf: { workflow: CARD },
      setClaim: { workflow: CARD }, workflowOf: { w: WORKFLOW }, checkReadiness: { workflow: WORKFLOW },
      rerun: { job: LISTED_JOB },
    },
  },
  {
    page: 'the studio\'s rules: the assistant', files: ['studio/logic/agent.js'],
    roots: { event: AGENT_EVENT, e: AGENT_EVENT, approval: AGENT_EVENT },
    within: {
      sessionPermission: { session: ['studio_agent.open session', 'studio_agent.permission'] },
      sessionEngine: { session: ['studio_agent.open session', 'studio_agent.select_remote', 'studio_agent.select_external'] },
      externalOptions: { h: 'studio_agent.external_status []' },
      harnessFacts: {
        report: 'studio_agent.inspect_harness', sandbox: 'studio_agent.inspect_harness sandbox',
        layers: 'studio_agent.inspect_harness config_layers', stats: 'studio_agent.inspect_harness log_stats',
        t: 'studio_agent.inspect_harness tools[]', x: 'studio_agent.list []',
      },
    },
  },
  {
    page: 'the studio\'s rules: the cloud', files: ['studio/logic/cloud.js'],
    roots: {
      model: CLOUD_MODEL, field: `${CLOUD_MODEL}.schema[]`, limits: `${CLOUD_MODEL}.limits`,
      job: 'cloud_studio_jobs []', o: 'cloud_studio_jobs [].outputs[]', saved: 'cloud_studio_jobs [].outputs[]',
    },
    within: {
      keyRefusal: { current: CLOUD_AUTH, answer: ['cloud_studio_save_key', 'cloud_studio_select_user_key'] },
      linkSaveOutcome: { reply: 'studio.workflow_download_link' },
      providerKeyState: { reply: ['studio_agent.provider_get', 'studio_agent.provider_save'] },
    },
  },
  { page: 'the studio\'s rules: downloads', files: ['studio/logic/downloads.js'], roots: { d: DOWNLOAD, transfer: DOWNLOAD } },
  {
    page: 'the studio\'s rules: engines', files: ['studio/logic/engines.js'],
    // The workspace marks the model it started llama.cpp with.
    made: ['model'],
    roots: { e: ENGINES.map((kind) => `${SNAPSHOT} engines.${kind}`), runtime: ENGINES.map((kind) => `${SNAPSHOT} engines.${kind}.installed`) },
  },
  {
    page: 'the studio\'s rules: models', files: ['studio/logic/models.js'],
    roots: { c: CATALOGUE, e: 'studio.model_cleanup_preview entries[]', snapshot: SNAPSHOT, d: DOWNLOAD },
    within: {
      runningChatModel: { m: MODEL }, fallbackChatModel: { m: MODEL }, isChatModel: { m: MODEL }, modelBytes: { m: [MODEL, CATALOGUE] },
      modelRows: { m: MODEL }, cleanupRows: { answer: 'studio.model_cleanup_preview' },
    },
  },
  { page: 'the studio\'s rules: assets', files: ['studio/logic/assets.js'], roots: { job: LISTED_JOB, output: OUTPUT } },
  {
    page: 'the studio\'s rules: jobs', files: ['studio/logic/jobs.js'],
    roots: {
      job: [LISTED_JOB, 'studio.job'], w: WORKFLOW, workflow: [WORKFLOW, 'studio.job workflow'], f: FIELD,
      request: ['studio.job request', LISTED_JOB], entry: LISTED_JOB,
    },
  },
  {
    page: 'the studio\'s rules: lip-sync', files: ['studio/logic/lipsync.js'],
    roots: {
      workflow: WORKFLOW, view: `${WORKFLOW}.lipsync`, f: `${WORKFLOW}.lipsync.files[]`, env: `${WORKFLOW}.lipsync.environment`,
      j: LISTED_JOB, job: [LISTED_JOB, 'studio.lipsync_download'], transfer: DOWNLOAD,
    },
  },
  {
    page: 'the studio\'s rules: the monitor', files: ['studio/logic/monitor.js'],
    roots: { disk: 'system_monitor disks[]', network: 'system_monitor networks[]', s: 'system_monitor', sample: 'system_monitor', last: 'system_monitor' },
  },
  {
    page: 'the studio\'s rules: platform workflows', files: ['studio/logic/platform.js'],
    roots: { item: PLATFORM_WORKFLOW, local: WORKFLOW, w: WORKFLOW, m: `${PLATFORM_WORKFLOW}.models[]` },
    within: { claimAllowed: { workflow: CARD } },
    made: ['platform', 'installed'],
  },
  {
    page: 'the studio\'s rules: progress', files: ['studio/logic/progress.js'],
    roots: { job: [LISTED_JOB, 'studio.job'], p: `${LISTED_JOB}.progress`, steps: `${LISTED_JOB}.lipsync_trial.steps` },
  },
  {
    page: 'the studio\'s rules: readiness', files: ['studio/logic/readiness.js'],
    roots: { answer: DEPENDENCIES, r: `${DEPENDENCIES} resources[]`, n: `${DEPENDENCIES} node_packs[]`, workflow: WORKFLOW },
  },
  {
    page: 'the studio\'s rules: the job list', files: ['studio/logic/snapshots.js'],
    roots: { item: LISTED_JOB, o: OUTPUT },
    within: { wholeOutputs: { job: LISTED_JOB }, mergeJobs: { job: LISTED_JOB } },
  },
  { page: 'the studio\'s rules: workflows', files: ['studio/logic/workflows.js'], roots: { workflow: WORKFLOW, w: WORKFLOW } },
  {
    page: 'the studio\'s rules: the run form', files: ['studio/logic/forms.js'],
    roots: { workflow: WORKFLOW, f: FIELD, field: FIELD, job: [LISTED_JOB, 'studio.job'], request: ['studio.job request', LISTED_JOB] },
    made: ['label', 'control'],
  },
  {
    page: 'PerformanceMonitor.vue', files: ['studio/pages/PerformanceMonitor.vue'],
    roots: {
      latest: 'system_monitor', s: 'system_monitor', d: 'system_monitor disks[]', n: 'system_monitor networks[]',
      g: 'system_monitor gpus[]',
    },
  },
]

// The page's own files that hold no reply: the studio's frame, its
// client, preview and constants, the monitor's timer, formatting, the
// address and error texts, and the shared components.
const NO_REPLY = [
  'studio/StudioWorkspace.vue', 'studio/client.js', 'studio/constants.js', 'studio/monitorLoop.js', 'studio/preview.js',
  'studio/logic/format.js', 'studio/logic/worker.js', 'logic/address.js', 'logic/errors.js', 'components/AddressText.vue',
  'components/AppSidebar.vue', 'components/FormField.vue', 'components/HoverTip.vue', 'components/NavLink.vue',
  'components/NoticeBar.vue', 'components/ToneIcon.vue', 'components/UptimeText.vue',
]

// Reads the back end sends in a state no test here can bring about: the
// lip-sync trial reports its sampler's steps only from a CUDA run.
const UNRECORDED = {
  'the studio\'s rules: progress': ['job.lipsync_trial.steps', 'steps.completed', 'steps.total'],
}

describe('members each page reads', () => {
  it.each([
    ['a chain after the name', 'x = r.a?.b', [['a', 'b']]],
    ["a ref's value, an index and a call", 'r.value.list[0].n; r.list.map(f)', [['list', '[]', 'n'], ['list']]],
    ['no other name that ends in it', 'pr.a; q.r.b', []],
  ])('finds %s', (_, text, chains) => expect(memberChains(text, 'r')).toEqual(chains))
  it.each([
    ['members taken apart', 'const { a, b: c, d = 1, ...e } = r', [['a'], ['b'], ['d']]],
    ["members taken apart from a ref's part", 'let { x } = await r.value.p.q', [['p', 'q', 'x']]],
    ['nothing from a call or another name', 'const { y } = r.f(); const { z } = rr', []],
  ])('takes apart %s', (_, text, chains) => expect(destructured(text, 'r')).toEqual(chains))
  it.each([
    ['a braced function', 'r.z\nasync function f(p) {\n  if (p) { r.a }\n}\nr.b', 'function f(p) {\n  if (p) { r.a }\n}'],
    ['a one-line arrow', 'const f = () => r.a\nr.b', 'const f = () => r.a'],
    ['an arrow whose call goes on', 'const f = () => g(async () => {\n  r.a\n})\nr.b', 'const f = () => g(async () => {\n  r.a\n})'],
    ['an arrow on the next line', 'const f = (s) =>\n  r.a\nr.b', 'const f = (s) =>\n  r.a'],
    ['nothing for a name never defined', 'const g = 1', ''],
  ])('cuts out %s', (_, text, body) => expect(definition(text, 'f')).toBe(body))
  // `x` holds a new assistant session as recorded.
  it.each([
    ['a member the reply has', 'x.id', 'studio_agent.new', [], []],
    ['one it lacks', 'x.nope', 'studio_agent.new', [], ['x.nope (studio_agent.new)']],
    ['one the page sets to its own value', 'x.seen = true; if (x.seen) x.id', 'studio_agent.new', [], []],
    ['one it copies from elsewhere', 'x.seen = y; x.seen', 'studio_agent.new', [], ['x.seen (studio_agent.new)']],
    ['one its rules add', 'x.label', 'studio_agent.new', ['label'], []],
    ['one of either reply', 'x.deleted; x.title', ['studio_agent.new', 'studio_agent.delete'], [], []],
    ['a name read nowhere', 'y.id', 'studio_agent.new', [], ['x is read nowhere (studio_agent.new)']],
  ])('checks %s', (_, text, where, made, missing) => expect(unrecordedReads(text, { x: where }, made)).toEqual(missing))
  it.each([
    [{ a: [{ b: 1 }, { c: 2 }] }, ['a', 'c'], true],
    [{ a: [] }, ['a', 'b'], false],
    [{ a: 'text' }, ['a', 'length'], true],
    [{ a: null }, ['a', 'b'], false],
  ])('reads %j at %j: %s', (value, chain, present) => expect(readsPresent(value, chain)).toBe(present))

  it.each(READERS.map((r) => [r.page, r]))('%s reads only members the back end sends', (_, r) => {
    const text = codeOf(r.files.map(source).join('\n'))
    const scoped = Object.entries(r.within ?? {}).map(([name, roots]) => [definition(text, name), roots, name])
    expect(scoped.filter(([body]) => !body).map(([, , name]) => name), 'defined').toEqual([])
    const missing = [[text, r.roots ?? {}], ...scoped].flatMap(([body, roots]) => unrecordedReads(body, roots, r.made))
    const waiting = UNRECORDED[r.page] ?? []
    expect(missing.filter((m) => !waiting.includes(m.split(' ')[0]))).toEqual([])
  })
  it('has a row for every file of the page that holds a reply', () => {
    const folders = ['views', 'studio/pages', 'studio', 'studio/logic', 'logic', 'components']
    const files = [...folders.flatMap((d) => readdirSync(new URL(`../../src/${d}/`, import.meta.url))
      .filter((f) => /\.(vue|js)$/.test(f)).map((f) => `${d}/${f}`)), 'App.vue', 'shell.js']
    const rowed = new Set(READERS.flatMap((r) => r.files))
    expect(files.filter((f) => !rowed.has(f) && !NO_REPLY.includes(f))).toEqual([])
  })
  for (const [page, chains] of Object.entries(UNRECORDED)) {
    for (const chain of chains) it.todo(`${page}: ${chain} is in a recording`)
  }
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
