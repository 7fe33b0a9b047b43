// The assets page's list on the recorded back end's jobs: a page at a time,
// every output reachable, search and kind across pages, newest first.
import { describe, expect, it } from 'vitest'
import { ASSET_PAGE_SIZE } from '../../src/studio/constants.js'
import { assetPage } from '../../src/studio/logic/assets.js'
import { recordedJob, recordedReply, withChanges } from './recorded.js'

const snapshot = recordedReply('studio.snapshot', 'jobs')
const done = recordedJob('succeeded')
const output = done.outputs[0]

// `count` finished jobs, newest first as the snapshot lists them, each with
// one output (every fifth a video) and every seventh with two; jobs without
// outputs between them.
function store(count) {
  const jobs = []
  for (let i = count - 1; i >= 0; --i) {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`
    const outputs = [withChanges(output, { name: `out-${i}.png`, kind: i % 5 === 0 ? 'video' : 'image' })]
    if (i % 7 === 0) outputs.push(withChanges(output, { name: `out-${i}-b.png` }))
    jobs.push(withChanges(done, { id, created: done.created + i, outputs }))
    if (i % 10 === 0) jobs.push(withChanges(recordedJob('failed'), { id: `${id}-f` }))
  }
  return jobs
}

const walk = (jobs, filter) => {
  const seen = []
  for (let page = 1; ; ++page) {
    const shown = assetPage(jobs, snapshot.workflows, { ...filter, page })
    expect(shown.items.length).toBeLessThanOrEqual(ASSET_PAGE_SIZE)
    seen.push(...shown.items.map((a) => a.output.name))
    if (page >= shown.pages) return { seen, total: shown.total }
  }
}

describe('the assets page', () => {
  const jobs = store(100)
  const every = jobs.flatMap((j) => j.outputs.map((o) => o.name))

  it('shows one page, newest first, and every output page by page', () => {
    const first = assetPage(jobs, snapshot.workflows)
    expect(first.items).toHaveLength(ASSET_PAGE_SIZE)
    expect(first.items[0].output.name).toBe('out-99.png')
    expect(first.items[0].name).toBe(done.workflow.name)
    expect(first.items[0].prompt).toBe(done.prompt)
    const { seen, total } = walk(jobs, {})
    expect(total).toBe(every.length)
    expect(seen).toEqual(every)
    expect(seen.at(-1)).toBe('out-0-b.png')
  })

  it('searches and filters across every page', () => {
    const cases = [
      ['a name on the last page', { query: ' OUT-7-B ' }, ['out-7-b.png']],
      ['videos only', { kind: 'video' }, every.filter((n) => /^out-\d*[05]\.png$/.test(n))],
      ['a kind and a search together', { kind: 'video', query: 'out-1' }, ['out-15.png', 'out-10.png']],
      ['the prompt matches every output', { query: done.prompt }, every],
      ['the workflow name too', { query: done.workflow.name }, every],
      ['nothing', { query: 'no such file' }, []],
    ]
    for (const [what, filter, names] of cases) {
      const { seen, total } = walk(jobs, filter)
      expect(seen, what).toEqual(names)
      expect(total, what).toBe(names.length)
    }
  })

  it('keeps a page number in range', () => {
    expect(assetPage(jobs, snapshot.workflows, { page: 99 }).page).toBe(Math.ceil(every.length / ASSET_PAGE_SIZE))
    expect(assetPage(jobs, snapshot.workflows, { page: 0 }).page).toBe(1)
    expect(assetPage([], snapshot.workflows, { page: 3 })).toEqual({ items: [], total: 0, page: 1, pages: 1 })
    expect(assetPage(undefined, undefined).total).toBe(0)
  })
})
