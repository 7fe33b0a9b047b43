// The official MCP client against the desktop's own MCP endpoint, as an
// outside MCP program would use it. Run by the assistant's tests with
// TESSARIX_MCP_URL and TESSARIX_MCP_TOKEN set; prints one line per case and
// "N passed, M failed" at the end, exiting non-zero when a case failed.
import assert from 'node:assert/strict'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js'

const url = new URL(process.env.TESSARIX_MCP_URL)
const token = process.env.TESSARIX_MCP_TOKEN

async function connect(bearer, scheme = 'Bearer') {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `${scheme} ${bearer}` } },
  })
  const client = new Client({ name: 'sdk-client', version: '1.0.0' })
  await client.connect(transport)
  return { client, transport }
}

const cases = {
  async 'negotiates protocol 2025-06-18 and lists the read-only catalogue tool'() {
    const { client, transport } = await connect(token)
    assert.equal(transport.protocolVersion, '2025-06-18')
    assert.equal(client.getServerVersion().name, 'AI Studio Local Catalog')
    const { tools } = await client.listTools()
    assert.deepEqual(tools.map((t) => t.name), ['studio_workflows'])
    assert.equal(tools[0].annotations.readOnlyHint, true)
    await client.close()
  },
  async 'calls studio_workflows and reads the newest workflows first'() {
    const { client } = await connect(token)
    const r = await client.callTool({ name: 'studio_workflows', arguments: {} })
    assert.equal(r.isError, false)
    assert.deepEqual(JSON.parse(r.content[0].text), [
      { format: 'canvas', id: 'local-canvas-flow', name: '画布工作流' },
      { format: 'api', id: 'local-api-flow', name: '接口工作流' },
    ])
    await client.close()
  },
  async 'refuses arguments where none are taken with -32602'() {
    const { client } = await connect(token)
    await assert.rejects(client.callTool({ name: 'studio_workflows', arguments: { x: 1 } }), (e) => e.code === -32602)
    await client.close()
  },
  async 'answers a ping with an empty result'() {
    const { client } = await connect(token)
    assert.deepEqual(await client.ping(), {})
    await client.close()
  },
  async 'takes a cancellation notification and goes on serving'() {
    const { client } = await connect(token)
    await client.notification({ method: 'notifications/cancelled', params: { requestId: 99, reason: 'gone' } })
    const { tools } = await client.listTools()
    assert.equal(tools.length, 1)
    await client.close()
  },
  async 'takes the bearer scheme in any letter case'() {
    const { client } = await connect(token, 'bearer')
    assert.deepEqual(await client.ping(), {})
    await client.close()
  },
  async 'a wrong bearer gets 401'() {
    await assert.rejects(connect('not-the-token'), (e) => String(e).includes('401') || e.code === 401)
  },
}

let passed = 0
let failed = 0
for (const [name, run] of Object.entries(cases)) {
  try {
    await run()
    passed++
    console.log(`ok ${name}`)
  } catch (e) {
    failed++
    console.log(`FAIL ${name}: ${e?.stack ?? e}`)
  }
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
