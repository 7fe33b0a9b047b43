// An Agent Client Protocol agent on standard input and output, built on the
// official SDK: the stand-in for TRAE's and WorkBuddy's model query
// (`traecli ... acp serve`, `codebuddy ... --acp`); their sign-in probe
// (`login status`, `--version`) exits with the scenario's `login.exit`. It answers `initialize`
// and `session/new` with the model choices of its scenario file (the
// `acp` member: {configOptions, models, modelState}) and records what it
// was asked in the scenario's `record` file.
//
//   node acp_standin.mjs <scenario> ...args
import fs from 'node:fs'
import { Readable, Writable } from 'node:stream'
import * as acp from '@agentclientprotocol/sdk/unstable'

const [scenarioPath, ...args] = process.argv.slice(2)
const scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'))
const s = scenario.acp ?? {}
const record = { argv: args, cwd: process.cwd(), pid: process.pid, requests: [] }
const save = () => scenario.record && fs.writeFileSync(scenario.record, JSON.stringify(record))
save()
if ((args.includes('login') && args.includes('status')) || args.includes('--version'))
  process.exit(scenario.login?.exit ?? 0)

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin))
acp
  .agent({ name: 'acp-stand-in' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    record.requests.push({ method: 'initialize', params })
    save()
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: {}, authMethods: [] }
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    record.requests.push({ method: 'session/new', params })
    save()
    if (s.auth_required) throw acp.RequestError.authRequired()
    const reply = { sessionId: 'stand-in-session' }
    for (const key of ['configOptions', 'models', 'modelState']) if (s[key] !== undefined) reply[key] = s[key]
    return reply
  })
  .connect(stream)
