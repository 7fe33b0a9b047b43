// A loopback MCP server on the official SDK's Streamable HTTP transport, the
// stand-in for a server the owner configures for the assistant. Three
// tools: `read_catalog` (read-only, echoes its arguments), `write_note`
// (not read-only) and `broken_probe` (read-only, always fails). Prints
// "port <n>" once listening on 127.0.0.1.
//
//   node mcp_server.mjs [--json]    # --json: plain JSON replies, else SSE
import http from 'node:http'
import { randomUUID } from 'node:crypto'
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js'
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js'
import { z } from 'zod'

const json = process.argv.includes('--json')
const transports = new Map()

function newServer() {
  const server = new McpServer({ name: 'stand-in-catalog', version: '1.0.0' })
  server.registerTool(
    'read_catalog',
    { description: 'Reads the catalogue.', inputSchema: { topic: z.string().optional() }, annotations: { readOnlyHint: true } },
    async (args) => ({ content: [{ type: 'text', text: `catalogue:${JSON.stringify(args)}` }] }),
  )
  server.registerTool(
    'write_note',
    { description: 'Writes a note.', inputSchema: { text: z.string() }, annotations: { readOnlyHint: false } },
    async () => ({ content: [{ type: 'text', text: 'written' }] }),
  )
  server.registerTool(
    'broken_probe',
    { description: 'Always fails.', annotations: { readOnlyHint: true } },
    async () => ({ content: [{ type: 'text', text: 'probe exploded' }], isError: true }),
  )
  return server
}

const httpServer = http.createServer(async (req, res) => {
  if (req.url !== '/mcp') {
    res.writeHead(404).end()
    return
  }
  const id = req.headers['mcp-session-id']
  let transport = id ? transports.get(id) : undefined
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (sid) => transports.set(sid, transport),
    })
    await newServer().connect(transport)
  }
  await transport.handleRequest(req, res)
})
httpServer.listen(0, '127.0.0.1', () => console.log(`port ${httpServer.address().port}`))
