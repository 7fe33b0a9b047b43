// The back end's recorded replies and accepted argument values, read as
// the page's tests read them (ui/contract, written by the contract_replies
// test of the C++ suite).
import { existsSync, readFileSync, readdirSync } from 'node:fs'

const root = new URL('../../contract/', import.meta.url)
const read = (path) => JSON.parse(readFileSync(new URL(path, root), 'utf8'))

export const recordedReply = (folder, state) => read(`replies/${folder}/${state}.json`)
export const hasRecordedReply = (folder, state) => existsSync(new URL(`replies/${folder}/${state}.json`, root))
export const recordedStates = (folder) =>
  readdirSync(new URL(`replies/${folder}/`, root)).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5))
export const acceptedArguments = () => read('arguments.json')

// The values at `path` ("a.b[].c": every element of the list a.b) of a
// reply; null when one lacks it or no value is there at all, since an
// empty list proves no field.
export function valuesAt(value, path) {
  let current = [value]
  for (const part of path.split('.')) {
    const list = part.endsWith('[]')
    const key = list ? part.slice(0, -2) : part
    const next = []
    for (const v of current) {
      const at = key === '' ? v : v?.[key]
      if (at === undefined) return null
      if (list) {
        if (!Array.isArray(at)) return null
        next.push(...at)
      } else {
        next.push(at)
      }
    }
    current = next
  }
  return current.length ? current : null
}

// A recorded reply changed for one case: each key of `changes` must be one
// the recording has (a case tweaks what the back end sends, never adds to
// it); a value of undefined removes the field, as a reply that omits it.
export function withChanges(value, changes = {}) {
  const out = structuredClone(value)
  for (const [key, v] of Object.entries(changes)) {
    if (!out || typeof out !== 'object' || !(key in out)) throw new Error(`the recorded reply has no field "${key}"`)
    if (v === undefined) delete out[key]
    else out[key] = v
  }
  return out
}

// The first element of the list at `path` of a recording that `match`
// accepts, with changes as withChanges makes them.
export function recordedItem(folder, state, path, match = () => true, changes = {}) {
  const found = (valuesAt(recordedReply(folder, state), path) || []).find(match)
  if (found === undefined) throw new Error(`no element of ${folder}/${state} ${path} matches`)
  return withChanges(found, changes)
}

// What the studio's pages meet most: a job of the recorded studio in a
// status, its workflow, and a dependency report.
export const recordedJob = (status, changes) =>
  recordedItem('studio.snapshot', 'jobs', 'jobs[]', (j) => j.status === status, changes)
export const recordedWorkflow = (changes) => recordedItem('studio.snapshot', 'jobs', 'workflows[]', () => true, changes)
export const recordedReport = (state, changes) => withChanges(recordedReply('studio.workflow_dependencies', state), changes)
