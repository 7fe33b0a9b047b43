// The cloud generation panel of the images and video pages.
import { reactive } from 'vue'
import { normalizeError } from '../logic/errors.js'
import { CLOUD_MEDIA_FILTERS } from './constants.js'
import { cloudFormOf, cloudJobMode, cloudMediaLimits, cloudModelType } from './logic/cloud.js'

const UNAUTHORISED = { authorized: false, api_origin: '', available_points: 0, masked_key: '' }

export function createCloudPanel({ client, page, win = typeof window !== 'undefined' ? window : null }) {
  const state = reactive({
    mode: cloudModelType(page),
    auth: { ...UNAUTHORISED },
    models: { image: [], video: [] },
    jobs: [],
    model: '',
    params: {},
    prompt: '',
    media: { image: [], video: [], audio: [] },
    busy: '',
    error: '',
    notice: '',
  })
  let alive = true
  const cleanups = []

  const currentModel = () => state.models[state.mode].find((m) => m.code === state.model) || null

  async function loadModels(mode) {
    try {
      const answer = await client.cloud('cloud_studio_models', { modelType: mode })
      if (alive) state.models[mode] = Array.isArray(answer?.items) ? answer.items : []
    } catch (error) {
      if (alive && mode === state.mode) state.error = normalizeError(error, '无法读取云端模型。')
    }
  }
  async function loadJobs() {
    try {
      const jobs = await client.cloud('cloud_studio_jobs', { mode: cloudJobMode(state.mode) })
      if (alive) state.jobs = Array.isArray(jobs) ? jobs : []
    } catch {
      // Keeps the previous list.
    }
  }
  async function loadBalance() {
    try {
      const points = await client.cloud('cloud_studio_balance')
      if (alive && typeof points === 'number') state.auth.available_points = points
    } catch {
      // The balance shown stays.
    }
  }

  async function authorise(forceRefresh = false) {
    try {
      const auth = await client.cloud('cloud_studio_auto_auth', { apiOrigin: null, forceRefresh })
      if (!alive) return
      state.auth = { ...UNAUTHORISED, ...(auth || {}) }
    } catch (error) {
      if (!alive) return
      state.auth = { ...UNAUTHORISED }
      state.error = normalizeError(error, '云端授权失败。')
    }
    if (!state.auth.authorized) {
      state.models = { image: [], video: [] }
      state.jobs = []
      return
    }
    await Promise.all([loadModels(state.mode), loadJobs()])
    if (!state.model && state.models[state.mode][0]) chooseModel(state.models[state.mode][0].code)
    const other = state.mode === 'image' ? 'video' : 'image'
    loadModels(other)
  }

  function chooseModel(code) {
    state.model = code
    state.params = cloudFormOf(currentModel())
    state.media = { image: [], video: [], audio: [] }
  }

  // Switching between images and video starts the form over for that mode.
  function setMode(next) {
    const mode = cloudModelType(next)
    if (mode === state.mode) return
    state.mode = mode
    state.model = ''
    state.params = {}
    state.prompt = ''
    state.media = { image: [], video: [], audio: [] }
    if (state.auth.authorized) {
      loadJobs()
      loadModels(mode).then(() => {
        const first = state.models[mode][0]
        if (first && !state.model) chooseModel(first.code)
      })
    }
  }

  async function addMedia(kind) {
    const limit = cloudMediaLimits(currentModel())[kind]
    const room = limit - state.media[kind].length
    if (room <= 0) {
      state.error = `最多可添加 ${limit} 个参考文件`
      return
    }
    try {
      const picked = await client.openDialog({
        title: '选择参考素材', multiple: true, filters: [{ name: kind, extensions: CLOUD_MEDIA_FILTERS[kind] }],
      })
      const list = Array.isArray(picked) ? picked : picked ? [picked] : []
      state.media[kind] = [...state.media[kind], ...list].slice(0, limit)
    } catch (error) {
      state.error = normalizeError(error, '无法打开文件选择窗口。')
    }
  }

  async function submit() {
    const model = currentModel()
    if (!model || state.busy) return undefined
    state.busy = 'submit'
    state.error = ''
    state.notice = ''
    try {
      // The cloud reads the prompt from the task's parameters; `prompt` itself is only kept with the job.
      const typed = state.prompt.trim() ? { prompt: state.prompt } : {}
      const params = { ...state.params, ...typed, ref_images: state.media.image, ref_videos: state.media.video, ref_audios: state.media.audio }
      const answer = await client.cloud('cloud_studio_submit', {
        mode: cloudJobMode(state.mode), modelTitle: model.title || '', modelCode: model.code || '',
        channelCode: model.channel_code || '', params, prompt: state.prompt,
      })
      if (alive) state.notice = '云端任务已提交'
      loadJobs()
      return answer
    } catch (error) {
      if (alive) state.error = normalizeError(error, '云端任务提交失败。')
      return undefined
    } finally {
      state.busy = ''
    }
  }

  async function jobAction(command, jobId) {
    try {
      await client.cloud(command, { jobId })
    } catch (error) {
      state.error = normalizeError(error, '操作未完成')
    }
    loadJobs()
  }
  const openAsset = (path, folder = false) =>
    client.cloud('cloud_studio_open_asset', { path, folder }).catch((error) => {
      state.error = normalizeError(error, '无法打开文件。')
    })
  const openSettings = () => win?.dispatchEvent(new CustomEvent('open-cloud-settings'))

  async function mount() {
    if (win) {
      const onConnection = () => authorise(true)
      win.addEventListener('cloud-connection-changed', onConnection)
      cleanups.push(() => win.removeEventListener('cloud-connection-changed', onConnection))
    }
    const unlisten = await client.listen('cloud-studio-updated', () => {
      loadJobs()
      loadBalance()
    })
    cleanups.push(unlisten)
    if (!alive) return unmount()
    return authorise(false)
  }
  function unmount() {
    alive = false
    for (const fn of cleanups.splice(0)) fn()
  }

  return {
    state, mount, unmount, authorise, chooseModel, setMode, addMedia, submit, currentModel, openSettings, openAsset,
    cancel: (id) => jobAction('cloud_studio_cancel', id),
    remove: (id) => jobAction('cloud_studio_delete_job', id),
  }
}
