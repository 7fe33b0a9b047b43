// The assistant chat's state: sessions, the open session's event stream,
// plug-ins and providers.
import { reactive } from 'vue'
import { normalizeError } from '../logic/errors.js'
import {
  AGENT_PLUGINS_KEY, AGENT_SESSION_KEY, DEFAULT_PLUGINS, MCP_SERVER_KEY,
} from './constants.js'
import {
  DEFAULT_PERMISSION, applyAgentEvent, emptyAgentView, pendingApprovals, readStoredList, sessionEngine, sessionPermission,
} from './logic/agent.js'
import { cloudProviderArgs, providerKeyState, remoteContext } from './logic/cloud.js'

function storage() {
  try {
    return globalThis.localStorage || null
  } catch {
    return null
  }
}

// Asks the owner a yes-or-no question; true for yes.
async function askOwner(message, title, yes) {
  const { ElMessageBox } = await import('element-plus')
  return ElMessageBox.confirm(message, title, { confirmButtonText: yes, cancelButtonText: '取消', type: 'warning' })
    .then(() => true, () => false)
}

export function createAgentChat({ client, studio, ask = askOwner }) {
  const store = storage()
  const state = reactive({
    sessions: [],
    session: store?.getItem(AGENT_SESSION_KEY) || '',
    view: emptyAgentView(),
    plugins: readStoredList(store, AGENT_PLUGINS_KEY, DEFAULT_PLUGINS),
    mcpServer: store?.getItem(MCP_SERVER_KEY) || '',
    provider: { base_url: '', api_key: '', model: '', context: '' },
    // What the back end keeps of the provider: whether a key is saved and
    // where it goes, and the cloud's own chat base.
    providerSaved: null,
    error: '',
    permission: DEFAULT_PERMISSION,
    // The session answers through the saved provider (true) or the local engine.
    useRemote: false,
    // Who answers, as the session says: 'local', 'remote' or 'external'
    // (then `outside` names the program).
    engine: 'local',
    outside: '',
    // Requests answered here whose result has not arrived yet.
    answered: [],
    external: [],
    externalModels: [],
    harness: null,
    // The stored instructions, as the back end last gave them; `loaded` once
    // the global ones were read, so an unread field is never saved over them.
    instructions: { global: '', session: '', loaded: false },
  })
  let alive = true
  let unlisten = () => {}

  function onEvent(payload) {
    const body = payload?.payload ?? payload
    if (!body || body.session !== state.session) return
    applyAgentEvent(state.view, body.event)
    // The assistant names a session after its first turn.
    if (body.event?.type === 'turn_end') listSessions()
  }

  async function call(action, args, fallback = '操作未完成') {
    state.error = ''
    try {
      return await client.agent(action, args)
    } catch (error) {
      // A typed provider key never reaches the screen.
      if (alive) state.error = normalizeError(error, fallback, state.provider.api_key)
      return undefined
    }
  }

  async function listSessions() {
    const list = await call('list')
    if (list === undefined) return
    state.sessions = Array.isArray(list) ? list : []
  }

  async function openSession(id) {
    if (!id) return
    const answer = await call('open', { session: id })
    if (answer === undefined) return
    state.session = id
    store?.setItem(AGENT_SESSION_KEY, id)
    state.view = emptyAgentView()
    state.answered = []
    state.permission = sessionPermission(answer?.session)
    showEngine(answer?.session)
    // The outside assistant is named as the program list does.
    if (state.engine === 'external' && !state.external.length) loadExternal()
    state.instructions.session = typeof answer?.session?.instructions === 'string' ? answer.session.instructions : ''
    for (const event of answer?.events || []) applyAgentEvent(state.view, event)
    // The back end knows whether a turn is at work: reopened during one, the
    // stop button stays; a log cut short by a crash is not left running.
    state.view.running = answer?.running === true
  }
  function showEngine(session) {
    state.useRemote = session?.use_remote === true
    state.engine = sessionEngine(session)
    state.outside = state.engine === 'external' ? session.external : ''
  }
  const approvals = () => pendingApprovals(state.view.transcript).filter((a) => !state.answered.includes(a.request))

  // The session's permission as the assistant stored it; a refusal (a turn
  // at work) leaves the one shown before.
  async function setPermission(permission) {
    const before = state.permission
    state.permission = permission
    const answer = await sessionCall('permission', { permission })
    state.permission = answer === undefined ? before : sessionPermission(answer)
    return answer
  }

  async function mount() {
    store?.setItem(AGENT_PLUGINS_KEY, JSON.stringify(state.plugins))
    unlisten = await client.listen('studio-agent-event', onEvent)
    if (!alive) return unlisten()
    await listSessions()
    const stored = state.sessions.find((s) => s.id === state.session)
    await openSession(stored ? stored.id : state.sessions[0]?.id)
    return undefined
  }

  async function newSession() {
    const created = await call('new', { use_remote: state.useRemote })
    if (created === undefined) return
    await listSessions()
    await openSession(created?.id)
  }
  async function sessionAction(action) {
    if (!state.session) return undefined
    if (action === 'delete') {
      const title = state.sessions.find((x) => x.id === state.session)?.title || '这个会话'
      if (!(await ask(`删除「${title}」后，它会从会话列表中移除，页面里无法恢复。确定删除吗？`, '删除会话', '删除'))) return undefined
    }
    const answer = await call(action, { session: state.session })
    if (answer !== undefined && (action === 'delete' || action === 'fork')) {
      await listSessions()
      const next = action === 'fork' ? answer?.id : state.sessions[0]?.id
      if (next) await openSession(next)
    }
    return answer
  }

  async function send(text) {
    const message = (text || '').trim()
    if (!message) return undefined
    if (!state.session) await newSession()
    if (!state.session) return undefined
    // `run` answers once the turn is over: the turn is at work until then,
    // and over (stopped, failed or done) when it answers. A run refused
    // while a turn was already at work leaves that turn's state to its events.
    const session = state.session
    const busy = state.view.running
    state.view.running = true
    const answer = await call('run', { session, text: message, plugins: [...state.plugins], mcpServer: state.mcpServer || null })
    if (state.session === session && (answer !== undefined || !busy)) state.view.running = false
    return answer
  }
  // The composer's text leaves the box when sent and comes back when the
  // back end refuses the turn, unless the owner has typed anew meanwhile.
  async function sendInput(box) {
    const text = box.chatInput || ''
    if (!text.trim() || state.view.running) return undefined
    box.chatInput = ''
    const answer = await send(text)
    if (answer === undefined && !box.chatInput) box.chatInput = text
    return answer
  }
  const stop = () => sessionAction('stop')
  // Session-bound actions with their own arguments (permission, instructions,
  // forking at an event, the external assistants).
  const sessionCall = (action, extra = {}) =>
    state.session ? call(action, { session: state.session, ...extra }) : Promise.resolve(undefined)
  const inspectHarness = () => sessionCall('inspect_harness', { plugins: [...state.plugins], mcpServer: state.mcpServer || null })
  async function loadInstructions() {
    const answer = await call('config_get')
    if (answer === undefined) return undefined
    state.instructions.global = typeof answer?.global_instructions === 'string' ? answer.global_instructions : ''
    state.instructions.loaded = true
    return answer
  }
  async function saveInstructions(global, session) {
    if (!state.instructions.loaded) return undefined
    const saved = await call('config_save', { global_instructions: global })
    if (saved === undefined) return saved
    state.instructions.global = typeof saved?.global_instructions === 'string' ? saved.global_instructions : global
    if (!state.session) return saved
    const answer = await sessionCall('session_instructions', { instructions: session })
    if (answer !== undefined) state.instructions.session = typeof answer?.instructions === 'string' ? answer.instructions : session
    return answer
  }
  async function loadExternal() {
    const answer = await call('external_status')
    state.external = Array.isArray(answer) ? answer : []
  }
  async function loadExternalModels(assistant) {
    const answer = await call('external_models', { assistant })
    state.externalModels = Array.isArray(answer) ? answer : []
  }
  async function approve(request, allow) {
    const answer = await call('approve', { session: state.session, request, allow })
    if (answer !== undefined) state.answered = [...state.answered, request]
    return answer
  }

  function setPlugins(list) {
    state.plugins = [...list]
    store?.setItem(AGENT_PLUGINS_KEY, JSON.stringify(state.plugins))
  }
  function setMcpServer(server) {
    state.mcpServer = server || ''
    store?.setItem(MCP_SERVER_KEY, state.mcpServer)
  }

  function keepProvider(answer) {
    if (!answer || typeof answer !== 'object') return
    state.providerSaved = providerKeyState(answer)
  }
  async function loadProvider() {
    const answer = await call('provider_get')
    if (answer && typeof answer === 'object') {
      state.provider = { base_url: answer.base_url || '', api_key: '', model: answer.model || '', context: answer.context || '' }
      keepProvider(answer)
    }
    return answer
  }
  // Which engine the session answers with; the session's reply says which
  // it took. Either built-in engine replaces an outside assistant.
  async function chooseEngine(remote) {
    const answer = await sessionCall('select_remote', { enabled: remote })
    if (answer?.id) showEngine(answer)
    return answer
  }
  async function chooseExternal(assistant, model) {
    const answer = await sessionCall('select_external', { assistant, model: model || null })
    if (answer?.id) showEngine(answer)
    return answer
  }
  // A branch at a reply goes on from it; one at a question opens before
  // it, with the question back in the composer to be asked anew.
  async function forkAt(row, box) {
    if (!row?.forkable) return undefined
    const answer = await sessionCall('fork_at', { event_id: row.id })
    if (answer === undefined) return answer
    await listSessions()
    if (answer?.id) await openSession(answer.id)
    if (row.kind === 'user' && box) box.chatInput = row.text
    return answer
  }
  // A saved provider is the one the session then uses.
  async function saveProvider() {
    const saved = await call('provider_save', {
      base_url: state.provider.base_url, api_key: state.provider.api_key || null, model: state.provider.model,
      context: remoteContext(state.provider.context),
    })
    keepProvider(saved)
    if (saved === undefined || !state.session) return saved
    return chooseEngine(true)
  }
  // The cloud's chat base is the one the back end names, where the
  // developer key may go.
  async function chooseCloudModel(model) {
    const known = state.providerSaved?.cloudBase ? state.providerSaved : providerKeyState(await call('provider_get'))
    if (!known?.cloudBase) return undefined
    const saved = await call('provider_save', cloudProviderArgs(known.cloudBase, model, null))
    keepProvider(saved)
    if (saved === undefined || !state.session) return saved
    return chooseEngine(true)
  }

  // The hand-over from a workflow page: the assistant installs and runs it.
  async function runSetup(setup) {
    if (!setup) return undefined
    if (!state.session) await newSession()
    if (!state.session) return undefined
    return call('setup_run', { session: state.session, workflow: setup.workflow, inputs: setup.inputs, installNodes: setup.installNodes })
  }

  function unmount() {
    alive = false
    unlisten()
  }

  return {
    state, mount, unmount, onEvent, listSessions, openSession, newSession, sessionAction, send, sendInput, stop, approve, approvals, setPermission,
    sessionCall, inspectHarness, loadInstructions, saveInstructions, loadExternal, loadExternalModels,
    setPlugins, setMcpServer, loadProvider, saveProvider, chooseCloudModel, chooseEngine, chooseExternal, forkAt, runSetup, studio,
  }
}
