// The lip-sync card and the download job, read from the replies the back end
// gave for an imported synthetic lip-sync package (ui/contract, recorded by
// the lipsync replies test of the C++ suite).
import { describe, expect, it, vi } from 'vitest'
import {
  environmentOutcome, jobRunsGraph, lipsyncCard, lipsyncLatest, lipsyncOutcome, lipsyncPending,
} from '../../src/studio/logic/lipsync.js'
import { NOT_RUNNABLE, readinessOf } from '../../src/studio/logic/readiness.js'
import { createStudio } from '../../src/studio/workspace.js'
import { recordedReply } from './recorded.js'

const snapshot = (state) => recordedReply('studio.snapshot', state)
const lipsyncOf = (state) => snapshot(state).workflows.find((w) => w.lipsync)

describe('the lip-sync card', () => {
  it('shows every file waiting and every runtime part missing right after the import', () => {
    const card = lipsyncCard(lipsyncOf('lipsync'))
    expect(card.files.map((f) => [f.name, f.size, f.label, f.reason])).toEqual([
      ['det.pth', '39.2 KB', '待下载', ''],
      ['unet.safetensors', '39.2 KB', '待下载', ''],
      ['vae.safetensors', '39.2 KB', '待下载', ''],
    ])
    expect(card).toMatchObject({ completed: 0, total: '117.5 KB', failed: [], environmentReady: false, environmentId: 'lipsync-environment' })
    expect(card.environment.map((p) => [p.name, p.label, p.path, p.note])).toEqual([
      ['ComfyUI', '缺失', '', ''], ['Python 依赖', '缺失', '', ''], ['FFmpeg', '缺失', '', ''],
    ])
    expect(card.runtimeRoot).toBe('/data/desktop/studio/runtimes')
  })

  it('keeps the failed file\'s reason for its question mark, and the paths the view names', () => {
    const card = lipsyncCard(lipsyncOf('lipsync-failed'))
    const failed = card.files.find((f) => f.status === 'failed')
    expect(failed).toMatchObject({ name: 'vae.safetensors', label: '下载失败', reason: '下载源返回 HTTP 404' })
    expect(card.failed).toEqual([failed.id])
    expect(card.completed).toBe(2)
    expect(card.environment.map((p) => [p.key, p.ready, p.path, p.note])).toEqual([
      ['comfy', false, '', ''],
      ['python', false, '/data/bin/python3', '本机 Python'],
      ['ffmpeg', true, '/data/bin/ffmpeg', ''],
    ])
  })

  it('is no card for an ordinary workflow', () => {
    expect(snapshot('jobs').workflows.map(lipsyncCard).filter(Boolean)).toEqual([])
  })
})

describe('preparing the files', () => {
  const queued = recordedReply('studio.lipsync_download', 'lipsync')
  const failed = recordedReply('studio.job', 'lipsync-failed')
  const { jobs } = snapshot('lipsync-failed')
  const id = lipsyncOf('lipsync-failed').id

  it('is under way while its job is queued, and says nothing until it ends', () => {
    expect(lipsyncPending([queued], id)?.id).toBe(queued.id)
    expect(lipsyncOutcome(queued)).toBe(null)
    // Ended: nothing is pending; the newest job is the failed one.
    expect(lipsyncPending(jobs, id)).toBe(null)
    expect(lipsyncLatest(jobs, id)?.status).toBe('failed')
  })

  it('ends with the failure first and the job\'s own sentence after it', () => {
    expect(lipsyncOutcome(failed)).toEqual({ notice: '', error: '准备口型文件未完成：1 项下载失败，点击文件行的问号查看原因。' })
    expect(lipsyncOutcome(lipsyncLatest(jobs, id))).toEqual(lipsyncOutcome(failed))
  })

  it('ends a retry that left another file missing with the job\'s own sentence as a notice', () => {
    const retried = recordedReply('studio.job', 'lipsync-retry')
    expect(lipsyncPending([recordedReply('studio.lipsync_download', 'lipsync-retry')], id)).not.toBe(null)
    expect(lipsyncOutcome(retried)).toEqual({ notice: '已重试所选文件，仍有文件待准备', error: '' })
    expect(jobRunsGraph(retried)).toBe(false)
  })

  it('tells why the runtime install could not start', () => {
    const item = snapshot('lipsync-environment').downloads.find((d) => d.id === 'lipsync-environment')
    const outcome = environmentOutcome(item)
    expect(outcome.error.startsWith('运行环境安装失败：本机没有可用于口型同步的 ComfyUI')).toBe(true)
    expect(environmentOutcome({ ...item, status: 'running' })).toBe(null)
  })
})

describe('no run where the workflow cannot run', () => {
  it('the download job has no seed to show and nothing to queue again; a graph job has', () => {
    expect(jobRunsGraph(recordedReply('studio.job', 'lipsync-failed'))).toBe(false)
    expect(jobRunsGraph(snapshot('lipsync-failed').jobs[0])).toBe(false)
    expect(jobRunsGraph(recordedReply('studio.job', 'jobs'))).toBe(true)
  })

  it('the dependencies check says the lip-sync workflow cannot run', () => {
    const readiness = readinessOf(recordedReply('studio.workflow_dependencies', 'lipsync'))
    expect(readiness).toMatchObject({ runnable: false, ready: false })
  })

  it('a workflow whose view says it cannot run is not queued from its page', async () => {
    const snap = snapshot('lipsync')
    const client = { preview: false, owner: {}, studio: vi.fn((action) => Promise.resolve(action === 'snapshot' ? snap : null)) }
    const studio = createStudio({ client, win: null })
    await studio.refreshSnapshot()
    studio.state.selected.video = lipsyncOf('lipsync').id
    expect(await studio.queue('video')).toBe(undefined)
    expect(studio.state.error).toBe(NOT_RUNNABLE)
    expect(client.studio.mock.calls.map(([action]) => action)).not.toContain('queue')
  })
})
