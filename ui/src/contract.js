// The back end's replies as recorded from the real command router
// (ui/contract/replies/<command>[.<action>]/<state>.json, written by the
// contract_replies test). The preview answers only with these; each file
// is loaded when first asked for, so the desktop build carries none of
// them in its first part.
const files = import.meta.glob('../contract/replies/*/*.json', { import: 'default' })

export const replyFolder = (command, action) => (action ? `${command}.${action}` : command)

const key = (folder, state) => `../contract/replies/${folder}/${state}.json`

// The states recorded for a folder.
export function recordedStates(folder) {
  const prefix = `../contract/replies/${folder}/`
  return Object.keys(files)
    .filter((k) => k.startsWith(prefix))
    .map((k) => k.slice(prefix.length, -'.json'.length))
}

// A fresh copy of the recorded reply; a refusal recorded as {error} rejects
// as the desktop's bridge does: a text as an Error, a coded one as itself.
export async function recorded(folder, state) {
  const load = files[key(folder, state)]
  if (!load) throw new Error(`没有录制的回复：${folder}/${state}`)
  const value = structuredClone(await load())
  if (value && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 1 && 'error' in value) {
    throw typeof value.error === 'string' ? new Error(value.error) : value.error
  }
  return value
}
