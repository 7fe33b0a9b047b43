import { describe, expect, it } from 'vitest'
import { benchmarkGpu, findInstalledWorkflow, gradeLocally, jobOutcome, primaryGpu, queueInputs, timedOut } from '../../src/logic/benchmark.js'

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

  it('finds the installed workflow by engine or name', () => {
    const snapshot = { workflows: [{ id: 'a', slug: 'sdxs-text' }, { id: 'tela-1', engine: 'tela' }] }
    expect(findInstalledWorkflow(snapshot, { engine: 'tela' })?.id).toBe('tela-1')
    expect(findInstalledWorkflow(snapshot, { workflow_slug: 'sdxs-text' })?.id).toBe('a')
    expect(findInstalledWorkflow(snapshot, { workflow_slug: 'missing' })).toBeNull()
  })

  it('fills the queued inputs from the case with defaults', () => {
    const tela = { engine: 'tela', fields: [] }
    const inputs = queueInputs({ params: { prompt: 'p' } }, { challenge_seed: 77 }, { ref_images: ['a.png'] }, tela)
    expect(inputs).toMatchObject({
      prompt: 'p', width: 768, height: 432, frames: 362, seed: '77',
      ref_images: ['a.png'], ref_videos: [], overrides: { mode: 'ref2v', model_tier: 'h3' },
    })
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
