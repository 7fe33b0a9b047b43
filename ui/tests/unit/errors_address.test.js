import { describe, expect, it } from 'vitest'
import { afterLead, buildAskAiPrompt, normalizeError } from '../../src/logic/errors.js'
import { isComfyUrl, isPlatformUrl, splitAddress } from '../../src/logic/address.js'

describe('error normalisation', () => {
  it.each([
    ['text error', '  平台拒绝了请求。 ', '', '', '平台拒绝了请求。'],
    ['Error object', new Error('连接失败'), '', '', '连接失败'],
    ['empty falls back', '   ', '兜底', '', '兜底'],
    ['null falls back', null, '兜底', '', '兜底'],
    ['plain object falls back', { code: 3 }, '兜底', '', '兜底'],
    ['key masked everywhere', 'Key sk-123 无效（sk-123）', '', 'sk-123', 'Key •••• 无效（••••）'],
    ['typed key with spaces still masked', 'bad sk-9', '', '  sk-9 ', 'bad ••••'],
    ['ideographic spaces trimmed', '\u3000错误\u3000', '', '', '错误'],
  ])('%s', (_name, error, fallback, secret, text) => {
    expect(normalizeError(error, fallback, secret)).toBe(text)
  })

  it('cuts to 300 characters after masking', () => {
    const key = 'k'.repeat(40)
    const text = normalizeError(`${'错'.repeat(290)}${key}${'尾'.repeat(50)}`, '', key)
    expect(Array.from(text)).toHaveLength(300)
    expect(text).not.toContain('k')
    expect(text.slice(290, 294)).toBe('••••')
  })
})

describe('a peer\'s own words after the owner\'s', () => {
  it.each([
    ['invalid developer key', '平台拒绝了算力评估请求：invalid developer key'],
    ['开发者 Key 无效', '开发者 Key 无效'],
    ['', ''],
    [null, ''],
  ])('%s', (text, shown) => {
    expect(afterLead(text, '平台拒绝了算力评估请求：')).toBe(shown)
  })
})

describe('ask-AI prompt', () => {
  const head = '我在Tessarin「机主工作台操作」遇到以下报错，请帮我排查原因并给出具体的解决步骤：'
  it.each([
    ['error only', '启动失败', '', `${head}\n\n报错信息：启动失败`],
    ['error and extra', '启动失败', '状态 stopped', `${head}\n\n报错信息：启动失败\n\n补充上下文：状态 stopped`],
    ['neither', '', '', head],
  ])('%s', (_name, error, extra, prompt) => {
    expect(buildAskAiPrompt('机主工作台操作', error, extra)).toBe(prompt)
  })
})

describe('address checks', () => {
  it.each([
    ['https on any host', 'https://platform.example.com', true, false],
    ['https with trailing slash', 'https://platform.example.com/', true, false],
    ['https loopback with path /', 'https://127.0.0.1/', true, true],
    ['http loopback', 'http://127.0.0.1:8188', true, true],
    ['http localhost', 'http://localhost:8188', true, true],
    ['http ipv6 loopback', 'http://[::1]:8188', true, true],
    ['http on a public host', 'http://platform.example.com', false, false],
    ['local network host', 'http://192.168.1.20:8188', false, false],
    ['query part', 'https://platform.example.com/?a=1', false, false],
    ['empty query', 'https://platform.example.com/?', false, false],
    ['fragment', 'https://platform.example.com/#x', false, false],
    ['path', 'https://platform.example.com/api', false, false],
    ['user info', 'https://user:pw@platform.example.com', false, false],
    ['other scheme', 'ftp://127.0.0.1', false, false],
    ['not an address', 'platform', false, false],
    ['blank', '  ', false, false],
  ])('%s', (_name, text, platform, comfy) => {
    expect(isPlatformUrl(text)).toBe(platform)
    expect(isComfyUrl(text)).toBe(comfy)
  })
})

describe('address split for narrow columns', () => {
  it.each([
    ['https://platform.example.com:8443', 'https://platform.example.com', ':8443'],
    ['http://[::1]:8188', 'http://[::1]', ':8188'],
    ['https://platform.example.com:8443/api', 'https://platform.example.com', ':8443/api'],
    ['https://platform.example.com', 'https://platform.example.com', ''],
    ['—', '—', ''],
    [null, '', ''],
  ])('%s', (text, head, tail) => {
    expect(splitAddress(text)).toEqual({ head, tail })
  })
})
