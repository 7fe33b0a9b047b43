// The back end's recorded replies (ui/contract/replies), for the scripted
// bridges of the browser tests.
import { readFileSync } from 'node:fs'

export const recordedReply = (folder, state) =>
  JSON.parse(readFileSync(new URL(`../../contract/replies/${folder}/${state}.json`, import.meta.url), 'utf8'))
