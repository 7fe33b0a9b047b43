import { describe, expect, it, vi } from 'vitest'
import { createCloudPanel } from '../../src/studio/cloudPanel.js'
import { recordedItem, recordedReply, withChanges } from './recorded.js'

const flush = async () => {
  for (let i = 0; i < 8; i += 1) await Promise.resolve()
}

// The recorded image model (its defaults with a member the cloud fills
// itself), and the recorded video one with its schema field.
const image = recordedItem('cloud_studio_models', 'cloud', 'items[]', () => true, { params: { size: '1024x1024', model: 'x' } })
const video = recordedItem('cloud_studio_models', 'video', 'items[]')
const jobsOf = (mode) => recordedReply('cloud_studio_jobs', 'cloud').map((j) => withChanges(j, { id: `${mode}-job` }))

function fakeClient(authorized) {
  const models = { image: [image], video: [video] }
  return {
    cloud: vi.fn((command, args) => {
      if (command === 'cloud_studio_auto_auth') {
        return Promise.resolve(withChanges(recordedReply('cloud_studio_auto_auth', authorized ? 'cloud' : 'fresh'), { available_points: 42 }))
      }
      if (command === 'cloud_studio_models') return Promise.resolve(withChanges(recordedReply('cloud_studio_models', 'cloud'), { items: models[args.modelType] }))
      if (command === 'cloud_studio_jobs') return Promise.resolve(jobsOf(args.mode))
      return Promise.resolve(null)
    }),
    listen: vi.fn(() => Promise.resolve(() => {})),
    openDialog: vi.fn(() => Promise.resolve(['/a.png', '/b.png'])),
  }
}
const sent = (client, command) => client.cloud.mock.calls.filter(([c]) => c === command).map(([, a]) => a)

describe('cloud generation panel', () => {
  it('authorises, loads this mode, then the other in the background, and fills the form', async () => {
    const win = new EventTarget()
    const client = fakeClient(true)
    const panel = createCloudPanel({ client, page: 'images', win })
    await panel.mount()
    await flush()
    expect(sent(client, 'cloud_studio_auto_auth')).toEqual([{ apiOrigin: null, forceRefresh: false }])
    expect(sent(client, 'cloud_studio_models').map((a) => a.modelType)).toEqual(['image', 'video'])
    expect(panel.state.model).toBe(image.code)
    expect(panel.state.params).toEqual({ size: '1024x1024' })
    expect(panel.state.jobs).toEqual(jobsOf('images'))

    panel.state.prompt = '一只猫'
    await panel.addMedia('image')
    await panel.submit()
    expect(sent(client, 'cloud_studio_submit')[0]).toMatchObject({
      mode: 'images', modelCode: image.code, modelTitle: image.title, prompt: '一只猫', params: { size: '1024x1024', prompt: '一只猫', ref_images: ['/a.png', '/b.png'] },
    })

    panel.setMode('video')
    await flush()
    expect([panel.state.mode, panel.state.prompt, panel.state.model]).toEqual(['video', '', 'vid-1'])
    expect(panel.state.params).toEqual({ duration: 5 })

    win.dispatchEvent(new CustomEvent('cloud-connection-changed', { detail: { baseUrl: '', hasKey: false } }))
    await flush()
    expect(sent(client, 'cloud_studio_auto_auth').at(-1)).toEqual({ apiOrigin: null, forceRefresh: true })
    panel.unmount()
  })

  it('without authorisation keeps empty lists and offers the settings', async () => {
    const win = new EventTarget()
    const opened = vi.fn()
    win.addEventListener('open-cloud-settings', opened)
    const client = fakeClient(false)
    const panel = createCloudPanel({ client, page: 'video', win })
    await panel.mount()
    expect(sent(client, 'cloud_studio_models')).toEqual([])
    expect(panel.state.models).toEqual({ image: [], video: [] })
    panel.openSettings()
    expect(opened).toHaveBeenCalledTimes(1)
  })

  it('stops at the reference limit of the model', async () => {
    const client = fakeClient(true)
    const panel = createCloudPanel({ client, page: 'images', win: null })
    await panel.authorise()
    // The recorded model that takes one reference image.
    panel.state.models.image = [recordedItem('cloud_studio_models', 'cloud_form', 'items[]')]
    panel.chooseModel('vid-2')
    await panel.addMedia('image')
    expect(panel.state.media.image).toEqual(['/a.png'])
    await panel.addMedia('image')
    expect(panel.state.error).toBe('最多可添加 1 个参考文件')
  })
})
