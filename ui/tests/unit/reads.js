// The members a page's code reads of a reply, found in its source: every
// chain of property accesses (`a.b?.c`, `a[0].b`) after a name the page
// holds a reply (or a part of one) in. A call ends a chain: `x.map(` reads
// no member `map`.
import { recordedReply, recordedStates } from './recorded.js'

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// Each chain read after `root` in `text`, as a list of member names (a
// numeric index as '[]'). A Vue ref's `.value` after the root is no member.
export function memberChains(text, root, { assigned = false } = {}) {
  const re = new RegExp(`(?<![\\w$.])${escape(root)}((?:\\??\\.(?:[A-Za-z_$][\\w$]*)|\\??\\.?\\[\\d+\\])+)(\\s*\\()?(\\s*=(?![=>])\\s*(?:true|false|null|-?\\d|''|\\[|\\{))?`, 'g')
  const chains = []
  for (const m of text.matchAll(re)) {
    if (assigned !== Boolean(m[3])) continue
    const parts = [...m[1].matchAll(/([A-Za-z_$][\w$]*)|\[\d+\]/g)].map((p) => p[1] ?? '[]')
    if (parts[0] === 'value') parts.shift()
    if (m[2]) parts.pop()
    if (parts.length) chains.push(parts)
  }
  return chains
}

// The members taken apart from `root` in `text` (`const { a, b: c } = root`
// or `= root.x`), each as a chain: `a` and `b`, or `x.a` and `x.b`.
export function destructured(text, root) {
  const re = new RegExp(`(?:const|let|var)\\s*\\{([^}]*)\\}\\s*=\\s*(?:await\\s+)?${escape(root)}((?:\\??\\.[A-Za-z_$][\\w$]*)*)(?![\\w$(.\\[])`, 'g')
  const chains = []
  for (const m of text.matchAll(re)) {
    const path = [...m[2].matchAll(/[A-Za-z_$][\w$]*/g)].map((p) => p[0])
    if (path[0] === 'value') path.shift()
    for (const name of m[1].split(',')) {
      const key = name.trim().match(/^([A-Za-z_$][\w$]*)/)?.[1]
      if (key) chains.push([...path, key])
    }
  }
  return chains
}

// Quoted texts (file names among them) and comments are no code.
export const codeOf = (source) => source.replace(/'[^'\n]*'/g, "''").replace(/^\s*\/\/.*$/gm, '')

// The text of the function (or constant) `name` defines in `text`: up to
// the first line end outside brackets that ends no `=` or `=>`, so a
// braced body or an arrow's expression; '' when none.
export function definition(text, name) {
  const start = text.search(new RegExp(`(?:function\\s+${escape(name)}\\s*\\(|(?:const|let)\\s+${escape(name)}\\s*=)`))
  if (start < 0) return ''
  let depth = 0
  for (let i = start; i < text.length; i++) {
    const c = text[i]
    if ('([{'.includes(c)) depth++
    else if (')]}'.includes(c)) depth--
    else if (c === '\n' && depth <= 0 && !/=>?\s*$/.test(text.slice(start, i))) return text.slice(start, i)
  }
  return text.slice(start)
}

// Members of lists and texts the language gives every value of that type.
const BUILT_IN = new Set(['length'])

// Whether `chain` read from `value` meets a member at every step in at
// least one place: a list is looked through (its elements are read), an
// empty list proves nothing, and a list's or a text's own `length` counts.
export function readsPresent(value, chain) {
  let current = [value]
  for (const part of chain) {
    const next = []
    for (const v of current) {
      if (Array.isArray(v) || typeof v === 'string') {
        if (part === '[]' || BUILT_IN.has(part)) {
          if (part === '[]' && Array.isArray(v)) next.push(...v)
          else next.push(v.length)
          continue
        }
        if (Array.isArray(v)) {
          for (const e of v) if (e && typeof e === 'object' && part in e) next.push(e[part])
        }
        continue
      }
      if (v && typeof v === 'object' && part in v) next.push(v[part])
    }
    if (!next.length) return false
    current = next
  }
  return true
}

// `where` names a reply ("run_diagnostics") or a part of one
// ("run_diagnostics comfyui", "studio.snapshot jobs[]"): the values there in
// every recorded state of it. A list of them names a value that may be
// any of those.
export function recordedAt(where) {
  if (Array.isArray(where)) return where.flatMap(recordedAt)
  const [folder, path = ''] = where.split(' ')
  return recordedStates(folder).flatMap((state) => at(recordedReply(folder, state), path))
}

function at(value, path) {
  let current = [value]
  for (const part of path ? path.split('.') : []) {
    const list = part.endsWith('[]')
    const key = list ? part.slice(0, -2) : part
    current = current.flatMap((v) => {
      const x = key === '' ? v : v?.[key]
      if (x === undefined || x === null) return []
      return list ? (Array.isArray(x) ? x : []) : [x]
    })
  }
  return current
}

// Each chain the code reads after a root that no recorded state of the
// root's reply holds, as "root.a.b (reply)". `made` names the members the
// page's own rules add to what it holds (a row's `installed`).
export function unrecordedReads(source, roots, made = []) {
  const text = codeOf(source)
  // A member the page sets on a reply to a value of its own (`job.seen =
  // true`), through any name holding that part, is the page's own.
  const own = new Set(Object.entries(roots).flatMap(([root, where]) =>
    memberChains(text, root, { assigned: true }).map((chain) => `${where} ${chain.join('.')}`)))
  const isOwn = (where, chain) => chain.some((_, i) => own.has(`${where} ${chain.slice(0, i + 1).join('.')}`))
  const missing = []
  for (const [root, where] of Object.entries(roots)) {
    const chains = [...memberChains(text, root), ...destructured(text, root)]
    if (!chains.length) missing.push(`${root} is read nowhere (${where})`)
    const values = recordedAt(where)
    for (const chain of chains) {
      if (isOwn(where, chain) || made.includes(chain[0])) continue
      if (!values.some((v) => readsPresent(v, chain))) missing.push(`${root}.${chain.join('.')} (${where})`)
    }
  }
  return [...new Set(missing)]
}
