// The official OpenAI and Anthropic SDKs against the loopback language-model
// API, as other programs on the machine use it. Run by the local API's
// tests with TESSARIX_API_BASE, TESSARIX_API_KEY, TESSARIX_MODEL_ID,
// TESSARIX_REPLY and TESSARIX_TOKENS (comma-separated) set; exits non-zero
// on the first case that fails.
import assert from 'node:assert/strict'
import Anthropic from '@anthropic-ai/sdk'
import OpenAI from 'openai'

const base = process.env.TESSARIX_API_BASE
const key = process.env.TESSARIX_API_KEY
const model = process.env.TESSARIX_MODEL_ID
const reply = process.env.TESSARIX_REPLY
const streamed = process.env.TESSARIX_TOKENS.split(',').join('')
const messages = [{ role: 'user', content: 'hi' }]

const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: key, maxRetries: 0 })
const anthropic = new Anthropic({ baseURL: base, apiKey: key, maxRetries: 0 })

const cases = {
  async 'openai lists the running model'() {
    const ids = []
    for await (const m of openai.models.list()) ids.push(m.id)
    assert.deepEqual(ids, [model])
  },
  async 'openai chat'() {
    const r = await openai.chat.completions.create({ model, messages })
    assert.equal(r.choices[0].message.content, reply)
  },
  async 'openai streamed chat'() {
    const stream = await openai.chat.completions.create({ model, messages, stream: true })
    let text = ''
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? ''
    assert.equal(text, streamed)
  },
  async 'openai chat after three streams at once, with no retry'() {
    // The engine closes each stream's connection; none of them may be reused.
    const texts = await Promise.all([0, 1, 2].map(async () => {
      const stream = await openai.chat.completions.create({ model, messages, stream: true })
      let text = ''
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? ''
      return text
    }))
    assert.deepEqual(texts, [streamed, streamed, streamed])
    const r = await openai.chat.completions.create({ model, messages })
    assert.equal(r.choices[0].message.content, reply)
  },
  async 'anthropic message'() {
    const r = await anthropic.messages.create({ model, max_tokens: 64, messages })
    assert.equal(r.content[0].text, reply)
  },
  async 'anthropic streamed message'() {
    const stream = anthropic.messages.stream({ model, max_tokens: 64, messages })
    assert.equal(await stream.finalText(), streamed)
  },
  async 'openai with a wrong bearer key'() {
    const wrong = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'sk-local-wrong', maxRetries: 0 })
    await assert.rejects(wrong.chat.completions.create({ model, messages }), (e) => {
      assert.ok(e instanceof OpenAI.AuthenticationError, String(e))
      assert.equal(e.status, 401)
      assert.equal(e.error?.type ?? e.type, 'authentication_error')
      return true
    })
  },
  async 'anthropic with a wrong x-api-key'() {
    const wrong = new Anthropic({ baseURL: base, apiKey: 'sk-local-wrong', maxRetries: 0 })
    await assert.rejects(wrong.messages.create({ model, max_tokens: 8, messages }), (e) => {
      assert.ok(e instanceof Anthropic.AuthenticationError, String(e))
      assert.equal(e.status, 401)
      assert.equal(e.error?.error?.type, 'authentication_error')
      return true
    })
  },
}

let failed = 0
for (const [name, run] of Object.entries(cases)) {
  try {
    await run()
    console.log(`ok - ${name}`)
  } catch (e) {
    failed++
    console.log(`not ok - ${name}: ${e?.stack ?? e}`)
  }
}
console.log(`${Object.keys(cases).length - failed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
