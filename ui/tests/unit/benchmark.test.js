import { describe, expect, it } from 'vitest'
import {
  NO_PLATFORM, benchmarkGpu, casesError, findInstalledWorkflow, gradeLocally, hardwareGpuName, jobOutcome, outputFacts,
  primaryGpu, queueInputs, snapshotJob, timedOut,
} from '../../src/logic/benchmark.js'
import { recordedReply } from './recorded.js'

const GIB = 1024 ** 3
const igpu = { kind: 'gpu', model: 'iGPU', integrated: true, dedicated_memory_bytes: GIB }
const dgpu = { kind: 'gpu', model: 'dGPU', integrated: null, dedicated_memory_bytes: 24 * GIB, driver_version: '1.2' }
const diag = (list) => ({ hardware: { accelerators: list } })

describe('benchmark rules', () => {
  it.each([
    [[igpu, dgpu], 'dGPU'],
    [[igpu], 'iGPU'],
    [[{ kind: 'npu', model: 'NPU' }], 'NPU'],
    [[], null],
  ])('primary GPU of %#', (list, model) => {
    expect(primaryGpu(diag(list))?.model ?? null).toBe(model)
  })

  it('describes the run GPU, falling back to the platform name', () => {
    expect(benchmarkGpu(diag([igpu, dgpu]), 'X')).toEqual({ model: 'dGPU', vramGb: 24, driver: '1.2' })
    expect(benchmarkGpu(diag([igpu]), '平台 GPU')).toEqual({ model: '平台 GPU', vramGb: null, driver: '' })
    expect(benchmarkGpu(null, '')).toMatchObject({ model: '本机 GPU' })
  })

  it('times out at the larger of pass time and hard time-out', () => {
    const c = { pass_sec: 60, hard_timeout_sec: 90 }
    expect(timedOut(89999, c)).toBe(false)
    expect(timedOut(90000, c)).toBe(true)
    expect(timedOut(60000, { pass_sec: 60, hard_timeout_sec: 30 })).toBe(true)
  })

  it.each([
    ['succeeded', 'completed'], ['done', 'completed'], ['completed', 'completed'],
    ['canceled', 'failed'], ['uncertain', 'failed'], ['error', 'failed'],
    ['running', null], ['queued', null],
  ])('job status %s', (status, outcome) => {
    expect(jobOutcome({ status })).toBe(outcome)
  })

  it.each([
    ['excellent', 'completed', 10000, { passed: true, grade: 'S' }],
    ['passing', 'completed', 40000, { passed: true, grade: 'A' }],
    ['too slow', 'completed', 61000, { passed: false, grade: 'F' }],
    ['failed', 'failed', 1000, { passed: false, grade: 'F' }],
  ])('local grade: %s', (_name, status, ms, verdict) => {
    expect(gradeLocally({ excellent_sec: 20, pass_sec: 60 }, status, ms)).toEqual(verdict)
  })
})

// The replies of a registered device's runs, recorded from the back end
// against the fake platform (tests/contract/benchmark_replies_test.cpp).
describe('a run on the recorded replies', () => {
  const cases = recordedReply('benchmark_fetch_cases', 'benchmark')
  const started = recordedReply('benchmark_start_run', 'benchmark')
  const snapshot = recordedReply('studio.snapshot', 'benchmark')
  const queued = recordedReply('studio.queue', 'benchmark')
  const imageCase = cases.cases.find((c) => c.workflow_slug === 'local-t2i')
  const jobOf = snapshotJob
  // The file the back end archived a job's first output as.
  const archived = (snap, id) => `${snap.outputs_folder}/${id}/0-${snap.jobs.find((j) => j.id === id).outputs[0].name}`

  it('finds the installed workflow by id or name, and no engine that is not there', () => {
    const audioCase = cases.cases.find((c) => c.workflow_slug === 'local-audio')
    expect(findInstalledWorkflow(snapshot, imageCase, [])?.id).toBe('local-t2i')
    expect(findInstalledWorkflow(snapshot, { ...audioCase, workflow_slug: '音频' }, [])?.id).toBe('local-audio')
    expect(findInstalledWorkflow(snapshot, { ...imageCase, workflow_slug: 'missing' }, [])).toBeNull()
    expect(findInstalledWorkflow(snapshot, { ...imageCase, engine: 'tela' }, [])).toBeNull()
  })

  it('fills what a case leaves out with the defaults, and steers a Tela run with its mode and tier', () => {
    const audioCase = cases.cases.find((c) => c.workflow_slug === 'local-audio')
    const audio = snapshot.workflows.find((w) => w.id === 'local-audio')
    expect(queueInputs(audioCase, started, null, audio)).toMatchObject({
      prompt: 'calm piano', width: 768, height: 432, frames: 362, ref_images: [], ref_videos: [], ref_audios: [], overrides: {},
    })
    expect(queueInputs(audioCase, started, null, { ...audio, engine: 'tela' }).overrides).toEqual({ mode: 'ref2v', model_tier: 'h3' })
  })

  it('names the GPU the platform was told of', () => {
    expect(hardwareGpuName(cases)).toBe('演示独立显卡 24GB')
  })

  it('queues the case on its installed workflow with the run\'s seed and no override the workflow lacks', () => {
    const workflow = findInstalledWorkflow(snapshot, imageCase, [])
    expect(workflow?.id).toBe('local-t2i')
    const inputs = queueInputs(imageCase, started, null, workflow)
    expect(inputs).toMatchObject({ prompt: 'a vase', width: 64, height: 64, seed: String(started.challenge_seed), overrides: {} })
    expect(queued.request).toMatchObject({ prompt: inputs.prompt, width: 64, height: 64, seed: inputs.seed })
  })

  it('reports a finished image with its file and size, and no length', () => {
    const job = jobOf(snapshot, queued.id)
    expect(jobOutcome(job)).toBe('completed')
    expect(outputFacts(job)).toEqual({
      outputPath: archived(snapshot, queued.id), outputDurationSec: undefined, outputWidth: 64, outputHeight: 64,
    })
    expect(jobOf(snapshot, 'no-such-job')).toBe(null)
  })

  it('reports an audio output with its length from the output\'s audio facts', () => {
    const snap = recordedReply('studio.snapshot', 'benchmark_audio')
    const job = jobOf(snap, recordedReply('studio.queue', 'benchmark_audio').id)
    expect(jobOutcome(job)).toBe('completed')
    const facts = outputFacts(job)
    // The recording zeroes the figure; that it is a number shows where it is read.
    expect(facts.outputDurationSec).toBe(job.outputs[0].audio.duration)
    expect(typeof facts.outputDurationSec).toBe('number')
    expect(facts).toMatchObject({ outputPath: archived(snap, job.id), outputWidth: undefined, outputHeight: undefined })
  })

  it('fails a job whose output could not be archived at once', () => {
    const snap = recordedReply('studio.snapshot', 'benchmark_archive_failed')
    const job = jobOf(snap, recordedReply('studio.queue', 'benchmark_archive_failed').id)
    expect(job.status).toBe('archive_failed')
    expect(jobOutcome(job)).toBe('failed')
  })

  it('takes the platform\'s verdict and summary from the finish', () => {
    const verdict = recordedReply('benchmark_finish_run', 'benchmark')
    expect(verdict).toMatchObject({ passed: true, grade: 'S', message: '评估通过' })
    expect(verdict.summary.can_dispatch).toBe(true)
  })

  it('says what to do when no platform is set up, and the cause once one is', () => {
    expect(casesError('连接平台考题服务失败：无法解析服务器地址', false)).toBe(NO_PLATFORM)
    expect(casesError('连接平台考题服务失败：无法解析服务器地址', true)).toBe('连接平台考题服务失败：无法解析服务器地址')
  })
})
