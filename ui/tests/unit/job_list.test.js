// The tasks page's logic on replies recorded from the back end
// (ui/contract/tasks, written by job_list_replies_test).
import { readFileSync } from 'node:fs'
import { describe, expect, it, vi } from 'vitest'
import { jobParameters } from '../../src/studio/logic/forms.js'
import { jobWithDetail, rerunArgs } from '../../src/studio/logic/jobs.js'
import { jobProgress, jobStageText } from '../../src/studio/logic/progress.js'
import { wholeOutputs } from '../../src/studio/logic/snapshots.js'
import { createStudio } from '../../src/studio/workspace.js'
import { recordedReply, withChanges } from './recorded.js'

const recorded = (name) => JSON.parse(readFileSync(new URL(`../../contract/tasks/${name}`, import.meta.url), 'utf8'))
const snapshot = recorded('studio-snapshot-jobs.json')
const whole = recorded('studio-job-running.json')
const byStatus = (status) => snapshot.jobs.find((j) => j.status === status)

describe('the job list', () => {
  it('shows a running job its reported figure and stage, and a finished one its message', () => {
    const running = byStatus('running')
    // 3 of 7 nodes finished and the sampler at 12 of its 20 steps.
    expect(jobProgress(running)).toBe(51)
    expect(jobStageText(running)).toBe('采样推理中')
    const done = byStatus('succeeded')
    expect(jobProgress(done)).toBe(null)
    expect(jobStageText(done)).toBe('本地生成完成')
    expect(jobStageText(byStatus('failed'))).toBe('本地执行失败：节点 5（KSampler）：CUDA error: out of memory')
  })

  it('falls back to the nodes run, then to the message alone', () => {
    const running = byStatus('running')
    expect(jobProgress(withChanges(running, { progress: withChanges(running.progress, { total: 0 }) }))).toBe(42)
    const { progress, ...silent } = running
    expect(jobProgress(silent)).toBe(null)
    expect(jobStageText(silent)).toBe('采样推理中 12/20')
  })

  it('leaves out the ids and paths that a job and an output\'s place give, and the page puts them back', async () => {
    // The back end's own job: listed, and whole as its detail gives it.
    const listed = recordedReply('studio.snapshot', 'jobs')
    const detail = recordedReply('studio.job', 'jobs')
    const done = listed.jobs.find((j) => j.id === detail.id)
    expect(done.outputs[0]).not.toHaveProperty('id')
    expect(done.outputs[0]).not.toHaveProperty('path')
    const { sha, ...stored } = detail.outputs[0]
    expect(wholeOutputs(structuredClone(done), listed.outputs_folder).outputs).toEqual([stored])
    // What the list carries stays: an id of its own, a path kept elsewhere,
    // and every path while no folder came.
    const kept = byStatus('succeeded').outputs[0]
    expect(kept.path).toBeTruthy()
    const own = structuredClone({ ...done, outputs: [{ ...done.outputs[0], id: `${done.id}:tela-1` }, done.outputs[0], kept] })
    expect(wholeOutputs(own, listed.outputs_folder).outputs.map((o) => [o.id, o.path])).toEqual([
      [`${done.id}:tela-1`, `${listed.outputs_folder}/${done.id}/0-${done.outputs[0].name}`],
      [`${done.id}:1`, `${listed.outputs_folder}/${done.id}/1-${done.outputs[0].name}`],
      [`${done.id}:2`, kept.path],
    ])
    expect(wholeOutputs(structuredClone(done), undefined).outputs[0]).not.toHaveProperty('path')
    // The workspace holds them whole, from the whole list and from what changed.
    const changed = recordedReply('studio.snapshot', 'jobs_changed')
    const answers = [listed, withChanges(changed, { jobs_order: [...changed.jobs_order, ...listed.jobs.map((j) => j.id)], jobs_revision: listed.jobs_revision + 1 })]
    const studio = vi.fn((action) => Promise.resolve(action === 'snapshot' ? answers.shift() : null))
    const ws = createStudio({ client: { preview: false, studio, agent: vi.fn(() => Promise.resolve(null)), owner: {} }, win: null })
    await ws.refreshSnapshot()
    const held = ws.state.snapshot.jobs.find((j) => j.id === done.id)
    expect(held.outputs).toEqual([stored])
    await ws.refreshSnapshot()
    const added = changed.jobs_changed.find((j) => j.outputs.length)
    expect(ws.state.snapshot.jobs.find((j) => j.id === added.id).outputs[0].path)
      .toBe(`${changed.outputs_folder}/${added.id}/0-${added.outputs[0].name}`)
    expect(ws.state.snapshot.jobs.find((j) => j.id === done.id)).toBe(held)
    ws.unmount()
  })

  it('carries no workflow graph, only what the rows show', () => {
    for (const job of snapshot.jobs) {
      expect(Object.keys(job.workflow).sort()).toEqual(['id', 'name'])
      expect(job).not.toHaveProperty('request')
      expect(job).not.toHaveProperty('seed')
    }
  })
})

describe('the job detail', () => {
  it('shows the whole job under the live entry', () => {
    const entry = byStatus('running')
    const shown = jobWithDetail(withChanges(entry, { status: 'succeeded', progress: undefined }), whole)
    expect(shown.status).toBe('succeeded')
    expect(shown.seed).toBe('43')
    expect(shown.workflow.graph['9'].class_type).toBe('SaveImage')
    expect(jobParameters(shown, null)).toContainEqual(['2.text', 'a cat'])
    expect(jobWithDetail(entry, null)).toBe(entry)
    expect(jobWithDetail(null, whole)).toBe(whole)
  })

  it('re-runs with the whole job read first', async () => {
    const studio = vi.fn((action) => Promise.resolve(action === 'job' ? whole : action === 'snapshot' ? snapshot : recordedReply('studio.queue', 'jobs')))
    const client = { preview: false, studio, agent: vi.fn(() => Promise.resolve(null)), owner: {} }
    const ws = createStudio({ client, win: null })
    await ws.rerun(byStatus('running'))
    expect(studio).toHaveBeenCalledWith('job', { id: whole.id })
    expect(studio).toHaveBeenCalledWith('queue', rerunArgs(whole))
    expect(rerunArgs(whole).inputs).toMatchObject({ seed: '43', overrides: { '2.text': 'a cat' } })
    ws.unmount()
  })
})
