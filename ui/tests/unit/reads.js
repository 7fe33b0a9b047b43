// The members a page's code reads of a reply, found in its source: every
// chain of property accesses (`a.b?.c`, `a[0].b`) after a name the page
// holds a reply (or a part of one) in. A call ends a chain: `x.map(` reads
// no member `map`.
import { recordedReply, recordedStates } from './recorded.js'

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// Each chain read after `root` in `text`, as a list of member names (a
// numeric index as '[]'). A Vue ref's `.value` after the root is no member.
export function memberChains(text, root) {
  const re = new RegExp(`(?<![\\w$.])${escape(root)}((?:\\??\\.(?:[A-Za-z_$][\\w$]*)|\\??\\.?\\[\\d+\\])+)(\\s*\\()?`, 'g')
  const chains = []
  for (const m of text.matchAll(re)) {
    const parts = [...m[1].matchAll(/([A-Za-z_$][\w$]*)|\[\d+\]/g)].map((p) => p[1] ?? '[]')
    if (parts[0] === 'value') parts.shift()
    if (m[2]) parts.pop()
    if (parts.length) chains.push(parts)
  }
  return chains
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
// every recorded state of it.
export function recordedAt(where) {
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
// root's reply holds, as "root.a.b (reply)".
export function unrecordedReads(source, roots) {
  // Quoted texts (file names among them) and comments are no code.
  const text = source.replace(/'[^'\n]*'/g, "''").replace(/^\s*\/\/.*$/gm, '')
  const missing = []
  for (const [root, where] of Object.entries(roots)) {
    const chains = memberChains(text, root)
    if (!chains.length) missing.push(`${root} is read nowhere (${where})`)
    const values = recordedAt(where)
    for (const chain of chains) {
      if (!values.some((v) => readsPresent(v, chain))) missing.push(`${root}.${chain.join('.')} (${where})`)
    }
  }
  return [...new Set(missing)]
}
