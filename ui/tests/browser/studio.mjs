// The studio pages in headless Chromium: every page in both themes at the
// smallest window, the preview's demo studio, and the desktop path through
// a scripted bridge (commands and the native file dialogs).
import { join } from 'node:path'
import { recordedItem, recordedJob, recordedReply, recordedReport, recordedWorkflow, withChanges } from './recorded.mjs'

const PAGES = ['overview', 'models', 'run', 'video', 'images', 'audio', 'tasks', 'results', 'assets', 'chat', 'workflows', 'settings']
const SETTINGS_TABS = ['account', 'api', 'runtime', 'downloads', 'monitor', 'storage']

export async function studioTests({ test, expect, server, shotDir }) {
  async function openStudio(page, name, query = '') {
    await page.goto(`${server.url}/${query}`)
    await page.getByTestId('status-card').waitFor()
    await goTo(page, name)
  }
  async function goTo(page, name) {
    if (name === 'run') {
      await page.locator('[data-studio=overview]').click()
      await page.getByTestId('studio-page-overview').getByRole('button', { name: '模型运行' }).click()
    } else if (name === 'results') {
      await page.locator('[data-studio=images]').click()
      await page.getByTestId('show-results').click()
      await page.getByTestId('results-chosen').waitFor()
      return
    } else {
      await page.locator(`[data-studio=${name}]`).click()
    }
    await page.getByTestId(`studio-page-${name}`).waitFor()
  }
  const waitText = (page, sel, wanted) => page.locator(sel).filter({ hasText: wanted }).first().waitFor({ timeout: 5000 })

  for (const theme of ['dark', 'light']) {
    await test(`studio: every page at 960 × 640 (${theme})`, async (page) => {
      await page.setViewportSize({ width: 960, height: 640 })
      await page.addInitScript((t) => localStorage.setItem('rur-evize-theme', t), theme)
      await page.goto(server.url)
      await page.getByTestId('status-card').waitFor()
      for (const name of PAGES) {
        await goTo(page, name)
        await page.getByTestId('studio-no-bridge').waitFor()
        await page.waitForTimeout(300)
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)
        expect(!overflow, `${name}: horizontal overflow at 960 × 640`)
        await page.screenshot({ path: join(shotDir, `studio-${name}-${theme}.png`) })
      }
      for (const tab of SETTINGS_TABS) {
        await page.locator(`#tab-${tab}`).click()
        await page.waitForTimeout(300)
        await page.screenshot({ path: join(shotDir, `studio-settings-${tab}-${theme}.png`) })
      }
    })
  }

  await test('studio: page titles and preview demo data', async (page) => {
    await openStudio(page, 'overview')
    expect((await page.title()) === '概览 · Tessarin', `title ${await page.title()}`)
    await waitText(page, '[data-testid=header]', '查看本机模型、工作流和最近运行记录。')
    await waitText(page, '[data-testid=studio-no-bridge]', '请从桌面应用打开，以连接本机模型与运行环境。')
    // The studio the back end recorded with jobs in every state.
    await page.getByTestId('overview-job').first().waitFor()
    await goTo(page, 'tasks')
    await waitText(page, '[data-testid=job-table]', 'fake failure')
    await goTo(page, 'assets')
    await page.getByTestId('asset').first().waitFor()
    await goTo(page, 'chat')
    await waitText(page, '[data-testid=transcript]', '列出工作流并启动 ComfyUI')
    await goTo(page, 'settings')
    await page.locator('#tab-monitor').click()
    await page.getByTestId('gpu-metrics').waitFor()
    await waitText(page, '[data-testid=gpu-metrics]', '24.0 GB')
  })

  await test('studio: the recorded readiness stops a run that lacks its model', async (page) => {
    await openStudio(page, 'images')
    await page.getByTestId('creator-prompt').waitFor()
    // The recorded studio's workflow lacks its checkpoint in the library.
    await waitText(page, '[data-testid=creator-readiness]', '这个工作流还缺 1 个模型')
    // Said before the press: the run is not offered.
    expect(await page.getByTestId('run-workflow').isDisabled(), 'a run that can only fail is offered')
  })

  await test('studio: a claim switch of a workflow not installed warns', async (page) => {
    await openStudio(page, 'workflows')
    const card = (slug) => page.locator(`[data-source=platform][data-workflow="${slug}"]`)
    // The recorded catalogue: Wan 图生视频 is not installed here.
    await card('wan-i2v').getByTestId('claim-switch').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-error]', '请先安装该工作流并补齐全部模型与节点后再开启抢单')
    await page.waitForTimeout(400)
    await page.screenshot({ path: join(shotDir, 'studio-workflows.png') })
  })

  await test('studio: download settings save and stay', async (page) => {
    await openStudio(page, 'settings')
    await page.locator('#tab-downloads').click()
    const field = page.locator('[data-field=max_connections] input')
    await field.fill('12')
    await field.blur()
    await page.getByTestId('download-settings-save').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-success]', '下载设置已保存')
    await goTo(page, 'tasks')
    await goTo(page, 'settings')
    await page.waitForTimeout(1500)
    expect((await field.inputValue()) === '12', `kept ${await field.inputValue()}`)
  })

  await test('studio: local API settings survive the polls and are kept by a late snapshot', async (page) => {
    await openStudio(page, 'settings')
    await page.locator('#tab-api').click()
    const port = page.getByTestId('local-api').locator('.el-input-number input')
    await port.fill('18700')
    // Two polls pass while the owner is still typing.
    await page.waitForTimeout(2600)
    expect((await port.inputValue()) === '18700', `edit lost to a poll: ${await port.inputValue()}`)
    await page.getByTestId('local-api-enabled').click()
    await page.getByTestId('local-api-save').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-success]', '本地 API 服务设置已保存')
    // The preview answers with the recorded settings, and the next
    // snapshots do not take them back.
    const saved = recordedReply('studio.local_api_configure', 'fresh')
    await page.waitForTimeout(2600)
    expect((await port.inputValue()) === String(saved.port), `kept after the next snapshots: ${await port.inputValue()}`)
  })

  await test('studio: a failed action hands its error to the chat box', async (page) => {
    await openStudio(page, 'assets')
    await page.getByTestId('export-asset').first().click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-error]', '请从桌面应用打开，以连接本机模型与运行环境。')
    await page.getByTestId('studio').getByTestId('ask-ai').click()
    await page.getByTestId('studio-page-chat').waitFor()
    const prompt = await page.getByTestId('chat-input').inputValue()
    expect(prompt.startsWith('我在Tessarin「AI Studio（资产）」遇到以下报错'), `prompt ${prompt}`)
  })

  // A desktop bridge answered from a script: `setup` runs in the page with
  // the snapshot and the answers, before the app starts.
  // Every answer is a recorded reply; a case names the ones it changes.
  const unbound = recordedReply('get_agent_status', 'fresh')
  const theme = recordedReply('studio.theme_get', 'fresh')
  async function scripted(page, snapshot, answers = {}) {
    await page.addInitScript(([snap, table, status, dark]) => {
      window.__calls = []
      window.__snapshot = snap
      window.__answers = table
      window.__TESSARIX__ = {
        invoke(command, args) {
          window.__calls.push([command, args])
          if (command === 'get_agent_status') return Promise.resolve(status)
          if (command === 'studio_agent') return Promise.reject('未知命令 studio_agent')
          if (command === 'studio') {
            if (args.action === 'snapshot') return Promise.resolve(JSON.parse(JSON.stringify(window.__snapshot)))
            if (args.action === 'theme_get') return Promise.resolve(dark)
            if (args.action in window.__answers) return Promise.resolve(window.__answers[args.action])
          }
          if (command in window.__answers) return Promise.resolve(window.__answers[command])
          return Promise.resolve(null)
        },
        listen: () => Promise.resolve(() => {}),
        convertFileSrc: (path) => `${location.origin}/media/${encodeURIComponent(path)}`,
      }
    }, [snapshot, answers, unbound, theme])
  }
  const studioCalls = (page, action) =>
    page.evaluate((a) => window.__calls.filter(([c, x]) => c === 'studio' && x.action === a).map(([, x]) => x.args), action)
  // The back end's snapshot of a fresh studio, with what a case changes.
  const baseSnapshot = (changes) => withChanges(recordedReply('studio.snapshot', 'fresh'), changes)
  // The recorded imported text-to-image workflow, under the name a case looks for.
  const tinyImport = recordedWorkflow({ id: 'local-tiny', name: '导入的文生图' })
  // The built-in workflow the image page opens on, with its general form.
  const sdxs = recordedWorkflow({ id: 'sdxs-text', name: 'SDXS', fields: [] })
  const ready = recordedReport('downloaded')
  const queuedJob = recordedReply('studio.queue', 'jobs')

  await test('studio: an imported workflow shows and sends its own run fields, numbers as numbers', async (page) => {
    await scripted(page, baseSnapshot({ workflows: [tinyImport] }), { queue: queuedJob, workflow_dependencies: ready })
    await openStudio(page, 'images')
    const creator = page.getByTestId('studio-page-images')
    await creator.locator('[data-field="2.text"]').waitFor()
    const labels = await creator.locator('[data-field] .form-label').allInnerTexts()
    // The prompt comes first: the rest only tunes it.
    expect(JSON.stringify(labels) === JSON.stringify(['提示词', '反向提示词', '模型', '批量', '高', '宽', 'CFG', '重绘强度', '种子', '步数']), `labels ${JSON.stringify(labels)}`)
    // The general form binds nothing here and is not shown.
    expect(!(await creator.locator('[data-testid=creator-seed], [data-testid=creator-width]').count()), 'general form shown')
    await creator.locator('[data-field="2.text"] textarea').fill('a tiny cat')
    const width = creator.locator('[data-field="4.width"] input')
    await width.fill('128')
    await width.blur()
    await page.getByTestId('run-workflow').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-success]', '已提交生成任务')
    const queued = await studioCalls(page, 'queue')
    expect(queued.length === 1, `queued ${queued.length}`)
    const sent = queued[0].inputs
    expect(JSON.stringify(sent) === JSON.stringify({ overrides: { '2.text': 'a tiny cat', '4.width': 128 } }), `sent ${JSON.stringify(sent)}`)
  })

  await test('studio: the creator refuses an empty prompt, a bad size and an unready workflow before sending', async (page) => {
    // The recorded workflow that lacks its checkpoint and a node pack.
    const missing = recordedReport('node_missing')
    await scripted(page, baseSnapshot({ workflows: [sdxs, tinyImport] }), { queue: null, workflow_dependencies: ready })
    await openStudio(page, 'images')
    const prompt = page.getByTestId('creator-prompt')
    await prompt.fill('')
    await page.getByTestId('run-workflow').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-error]', '请输入提示词')
    await prompt.fill('a vase')
    const width = page.locator('[data-testid=creator-width] input')
    await width.fill('')
    await width.blur()
    await page.getByTestId('run-workflow').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-error]', '请填写宽')
    await width.fill('512')
    await width.blur()
    // A backend that answers without a job gives no success notice.
    await page.getByTestId('run-workflow').click()
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'studio' && a.action === 'queue'))
    await page.waitForTimeout(300)
    expect(!(await page.locator('[data-testid=studio] [data-testid=notice-success]').count()), 'success without a job')
    expect((await studioCalls(page, 'queue')).length === 1, 'only the sound form was sent')
    // A workflow that lacks its model says so before it runs.
    await page.evaluate((m) => { window.__answers.workflow_dependencies = m }, missing)
    await page.getByTestId('creator-workflow').click()
    await page.locator('.el-select-dropdown__item').filter({ hasText: '导入的文生图' }).click()
    await waitText(page, '[data-testid=creator-readiness]', '这个工作流还缺 1 个模型和 1 个节点包')
    // Its run could only fail: it is not offered.
    expect(await page.getByTestId('run-workflow').isDisabled(), 'the unready workflow offers its run')
    expect((await studioCalls(page, 'queue')).length === 1, 'the unready workflow was queued')
    await page.screenshot({ path: join(shotDir, 'studio-creator-unready.png') })
  })

  const now = Date.now()
  const comfyFailure = `本地执行失败：${JSON.stringify([
    ['execution_start', { prompt_id: 'p', timestamp: now }],
    ['execution_error', { prompt_id: 'p', node_id: '5', node_type: 'KSampler', exception_type: 'RuntimeError',
      exception_message: 'CUDA error: out of memory\nCompile with TORCH_USE_CUDA_DSA', traceback: Array(60).fill('  File "/comfy/execution.py", line 151, in recursive_execute\n') }],
  ])}`
  // The recorded studio's jobs, each put in the status a row shows; times
  // in seconds as the records keep them.
  const seconds = (ms) => Math.floor(ms / 1000)
  const workflow = { id: 'local-tiny', name: '导入的文生图' }
  const picture = recordedJob('succeeded').outputs[0]
  const statusJobs = [
    recordedJob('queued', { id: 'j-prep', status: 'preparing', message: '正在准备模型', workflow, created: seconds(now - 60000) }),
    recordedJob('queued', { id: 'j-sub', status: 'submitting', message: '正在提交到 ComfyUI', workflow, created: seconds(now - 60000) }),
    // No figure from the runner yet.
    recordedJob('running', { id: 'j-run', message: '正在生成', workflow, progress: undefined, created: seconds(now - 80000), started_at: seconds(now - 75000) }),
    recordedJob('failed', { id: 'j-arch', status: 'archive_failed', message: '推理已结束，归档待恢复：磁盘已满', workflow }),
    recordedJob('failed', { id: 'j-fail', message: comfyFailure, workflow, finished_at: seconds(now - 1000) }),
    // Kept outside the results folder: the list carries its path.
    recordedJob('succeeded', { id: 'j-vid', workflow, outputs: [{ ...withChanges(picture, { name: 'clip-with-a-rather-long-name-0001.mp4', kind: 'video', bytes: 2048 }), path: '/r/clip.mp4' }] }),
  ]
  // The detail the back end gives of the failed one: what it ran with.
  const recordedDetail = recordedReply('studio.job', 'jobs')
  const failedDetail = withChanges(recordedDetail, {
    id: 'j-fail', status: 'failed', message: comfyFailure, workflow, outputs: [],
    request: withChanges(recordedDetail.request, { overrides: { '2.text': 'a tiny cat' } }),
  })

  await test('studio: tasks show every status in Chinese, the stage and time, short errors, and cancel where it can', async (page) => {
    await scripted(page, baseSnapshot({ workflows: [tinyImport], jobs: statusJobs }), { job: failedDetail })
    await openStudio(page, 'tasks')
    const rows = page.locator('[data-testid=job-table] tbody tr')
    await rows.first().waitFor()
    const statuses = await page.locator('[data-testid=job-table] [data-testid=job-status]').allInnerTexts()
    expect(JSON.stringify(statuses) === JSON.stringify(['准备中', '提交中', '生成中', '归档失败', '失败', '已完成']), `statuses ${JSON.stringify(statuses)}`)
    const cancels = await rows.evaluateAll((trs) => trs.map((tr) => Boolean(tr.querySelector('[data-testid=cancel-job]'))))
    expect(JSON.stringify(cancels) === JSON.stringify([true, true, true, false, false, false]), `cancel buttons ${JSON.stringify(cancels)}`)
    // No figure in the record: a bar without one, never 0 %; the time it has run.
    const running = rows.nth(2)
    expect(await running.locator('.el-progress--line .is-indeterminate, .el-progress-bar__inner--indeterminate').count() === 1, 'indeterminate bar')
    expect(!(await running.locator('.el-progress__text').count()), 'a figure shown with none known')
    expect(/已用 1 分 1\d 秒/.test(await running.getByTestId('job-elapsed').innerText()), `elapsed ${await running.getByTestId('job-elapsed').innerText()}`)
    // Finished jobs show no bar: a failed one is not a full bar.
    for (const n of [3, 4, 5]) expect(!(await rows.nth(n).locator('.el-progress').count()), `bar on finished row ${n}`)
    const failed = rows.nth(4).getByTestId('job-stage')
    expect((await failed.innerText()) === '本地执行失败：节点 5（KSampler）：CUDA error: out of memory', `short ${await failed.innerText()}`)
    expect((await failed.getAttribute('title')) === (await failed.innerText()), 'clipped text has its tooltip')
    const height = await rows.nth(4).evaluate((tr) => tr.getBoundingClientRect().height)
    expect(height < 120, `failed row is ${height}px tall`)
    // The whole text stays in the detail, clipped until expanded.
    await rows.nth(4).getByRole('button', { name: '详情' }).click()
    const detail = page.getByTestId('job-detail')
    await detail.getByTestId('job-message-full').waitFor()
    const clipped = await detail.getByTestId('job-message-full').evaluate((e) => e.clientHeight)
    await detail.getByTestId('job-message-toggle').click()
    await page.waitForTimeout(200)
    const open = await detail.getByTestId('job-message-full').evaluate((e) => [e.clientHeight, e.textContent.length])
    expect(clipped < 80 && open[0] > clipped && open[1] > 2000, `clipped ${clipped}, open ${open}`)
    // What the job ran with: its override under the field's label.
    const params = await detail.getByTestId('job-param').allInnerTexts()
    expect(params.some((p) => p.includes('提示词') && p.includes('a tiny cat')), `params ${JSON.stringify(params)}`)
    await page.screenshot({ path: join(shotDir, 'studio-job-detail-failed.png') })
    // 取消 is sent for a job still being prepared.
    await page.keyboard.press('Escape')
    await rows.nth(0).getByTestId('cancel-job').click()
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'studio' && a.action === 'cancel' && a.args.id === 'j-prep'))
  })

  await test('studio: the model page names the chat model the engine serves', async (page) => {
    // The engine names it by its alias, "gguf-" and 16 figures of its digest;
    // the recording numbers the alias apart, so the digest is set to match.
    const snapshot = recordedReply('studio.snapshot', 'session')
    const alias = snapshot.engines.llama.running.info.model_id
    const served = withChanges(snapshot.models[0], { sha: alias.slice('gguf-'.length).padEnd(64, '0') })
    await scripted(page, withChanges(snapshot, { models: [served] }))
    await openStudio(page, 'run')
    await page.getByTestId('studio-page-run').getByText(`运行中：${served.name}`).waitFor({ timeout: 5000 })
  })

  await test('studio: a failed model download shows its reason on the tasks page', async (page) => {
    await scripted(page, recordedReply('studio.snapshot', 'download_failed'))
    await openStudio(page, 'tasks')
    const failed = page.getByTestId('download-table').locator('tbody tr').filter({ hasText: 'gone.safetensors' })
    await failed.waitFor()
    const reason = recordedItem('studio.snapshot', 'download_failed', 'downloads[]', (d) => d.status === 'failed').message
    await failed.getByTestId('download-note').filter({ hasText: reason }).waitFor({ timeout: 5000 })
  })

  await test('studio: a failed catalogue download shows 失败, its reason and 重试 in the model library', async (page) => {
    const snapshot = recordedReply('studio.snapshot', 'download_failed')
    const model = snapshot.catalog[0]
    const failed = recordedItem('studio.snapshot', 'download_failed', 'downloads[]', (d) => d.status === 'failed', { id: model.id, title: model.title })
    await scripted(page, withChanges(snapshot, { downloads: [failed] }))
    await openStudio(page, 'models')
    const row = page.getByTestId('model-table').locator('tbody tr').filter({ hasText: model.filename })
    await row.getByTestId('model-download-failed').waitFor({ timeout: 5000 })
    await row.getByTestId('download-note').filter({ hasText: failed.message }).waitFor({ timeout: 5000 })
    await row.getByRole('button', { name: '重试' }).waitFor({ timeout: 5000 })
    if (await row.locator('.el-progress').count()) throw new Error('a failed download still shows a progress bar')
  })

  for (const name of ['tasks', 'models']) {
    await test(`studio: at 960 × 640 no ${name} column lies under another, and 种子 stays on one line`, async (page) => {
      await page.setViewportSize({ width: 960, height: 640 })
      const models = [recordedItem('studio.snapshot', 'session', 'models[]', () => true,
        { name: 'a-checkpoint-with-a-very-long-file-name-v1.0-fp16.safetensors', role: 'checkpoints' })]
      await scripted(page, baseSnapshot({ workflows: [tinyImport, sdxs], jobs: statusJobs, models }))
      await openStudio(page, name)
      const table = page.getByTestId(name === 'tasks' ? 'job-table' : 'model-table')
      await table.locator('tbody tr').first().waitFor()
      await page.waitForTimeout(300)
      // Every cell lies beside the others, and the last one ends inside the card.
      const overlaps = await table.evaluate((t) => {
        const found = []
        const body = t.querySelector('.el-table__body-wrapper') || t
        for (const tr of body.querySelectorAll('tbody tr')) {
          const cells = [...tr.querySelectorAll('td')].filter((td) => td.offsetParent && !td.classList.contains('is-hidden'))
          const boxes = cells.map((td) => td.getBoundingClientRect())
          for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
            if (boxes[i].right - 1 > boxes[j].left && boxes[j].right - 1 > boxes[i].left) found.push([i, j])
          }
        }
        const card = t.closest('.card').getBoundingClientRect()
        const right = Math.max(...[...body.querySelectorAll('td')].map((td) => td.getBoundingClientRect().right))
        return { found, hidden: right > card.right + 1 }
      })
      expect(!overlaps.found.length && !overlaps.hidden, `${name}: ${JSON.stringify(overlaps)}`)
      if (name === 'tasks') {
        await goTo(page, 'images')
        await page.getByTestId('creator-workflow').click()
        await page.locator('.el-select-dropdown__item').filter({ hasText: 'SDXS' }).click()
        const label = page.locator('label').filter({ has: page.getByTestId('creator-seed') })
        await label.waitFor()
        const lines = await label.evaluate((l) => {
          const range = document.createRange()
          range.selectNodeContents(l.firstChild)
          return range.getClientRects().length
        })
        expect(lines === 1, `种子 on ${lines} lines`)
      }
      await page.screenshot({ path: join(shotDir, `studio-${name}-narrow-columns.png`) })
    })
  }

  await test('studio: a video result plays in the asset view through the asset action', async (page) => {
    const asset = withChanges(recordedReply('studio.asset', 'jobs'), { id: 'j-vid:0', path: '/r/clip.mp4', kind: 'video' })
    await scripted(page, baseSnapshot({ workflows: [tinyImport], jobs: statusJobs }), { asset })
    await page.route('**/media/**', (route) => route.fulfill({ status: 200, contentType: 'video/mp4', body: '' }))
    await openStudio(page, 'assets')
    await page.getByTestId('asset').first().getByTestId('play-media').click()
    await page.getByTestId('asset').first().locator('video[data-testid=media-player]').waitFor()
    const asked = await studioCalls(page, 'asset')
    expect(JSON.stringify(asked) === '[{"id":"j-vid:0"}]', `asset ${JSON.stringify(asked)}`)
    const src = await page.locator('video[data-testid=media-player]').getAttribute('src')
    expect(src.endsWith(`/media/${encodeURIComponent('/r/clip.mp4')}`), `src ${src}`)
  })

  await test('studio: the built front end carries the template covers', async (page) => {
    const names = ['img-celadon-vase', 'img-chrome-poster', 'img-cyber-portrait', 'img-nordic-cabin', 'img-portrait-window', 'img-skincare-ice',
      'img-train-sunset', 'img-wabi-living', 'vid-camellia-dew', 'vid-crystal-ball', 'vid-lipstick-macro', 'vid-mecha-hangar', 'vid-myth-clouds',
      'vid-phone-case', 'vid-sunflower-field', 'vid-tokyo-rain']
    await page.goto(server.url)
    const sizes = await page.evaluate((list) => Promise.all(list.map((n) => new Promise((ok) => {
      const img = new Image()
      img.onload = () => ok(`${img.naturalWidth}x${img.naturalHeight}`)
      img.onerror = () => ok('missing')
      img.src = `/templates/${n}.jpg`
    }))), names)
    expect(sizes.every((s) => s === '640x360'), `covers ${JSON.stringify(sizes)}`)
  })

  await test('studio: registering a runtime, importing a file and checking for updates show busy until they end', async (page) => {
    await scripted(page, baseSnapshot({ workflows: [tinyImport] }), { 'plugin:dialog|open': '/home/owner/ComfyUI' })
    await page.addInitScript(([noUpdate, held]) => {
      const base = window.__TESSARIX__.invoke
      window.__release = {}
      window.__TESSARIX__.invoke = (command, args) => {
        if (command === 'studio' && args.action in held) {
          window.__calls.push([command, args])
          return new Promise((ok) => { window.__release[args.action] = () => ok(held[args.action]) })
        }
        if (command === 'check_app_update') return new Promise((ok) => { window.__release.update = () => ok(noUpdate) })
        return base(command, args)
      }
    }, [recordedReply('check_app_update', 'fresh'),
      { runtime: recordedReply('studio.runtime', 'registered'), import_workflow: recordedReply('studio.import_workflow', 'imported') }])
    await openStudio(page, 'settings')
    await page.locator('#tab-runtime').click()
    const register = page.locator('[data-testid=register-comfy]')
    await register.click()
    await page.waitForFunction(() => window.__release.runtime)
    expect(await register.evaluate((b) => b.classList.contains('is-loading')), 'no busy state while the runtime is registered')
    await page.evaluate(() => window.__release.runtime())
    await page.waitForFunction(() => !document.querySelector('[data-testid=register-comfy]').classList.contains('is-loading'))
    await page.locator('#tab-account').click()
    const check = page.getByTestId('check-update')
    await check.click()
    await page.waitForFunction(() => window.__release.update)
    await page.waitForFunction(() => document.querySelector('[data-testid=check-update]').classList.contains('is-loading'), null, { timeout: 3000 })
    await page.evaluate(() => window.__release.update())
    await page.waitForFunction(() => !document.querySelector('[data-testid=check-update]').classList.contains('is-loading'))
    await goTo(page, 'workflows')
    const importButton = page.getByTestId('import-workflow')
    await importButton.click()
    await page.waitForFunction(() => window.__release.import_workflow)
    expect(await importButton.evaluate((b) => b.classList.contains('is-loading')), 'no busy state while importing')
    await page.evaluate(() => window.__release.import_workflow())
  })

  await test('studio: desktop mode sends the actions and uses the native dialogs', async (page) => {
    const finished = recordedJob('succeeded')
    // The list leaves out an output's id; the workspace gives it from its job and place.
    const outputId = `${finished.id}:0`
    await page.addInitScript(([snapshot, status, dark, job, replies]) => {
      window.__calls = []
      const dialogs = { 'plugin:dialog|open': '/home/owner/flow.json', 'plugin:dialog|save': '/home/owner/out.png' }
      window.__TESSARIX__ = {
        invoke(command, args) {
          window.__calls.push([command, args])
          if (command in dialogs) return Promise.resolve(dialogs[command])
          if (command === 'get_agent_status') return Promise.resolve(status)
          if (command === 'studio' && args.action === 'snapshot') return Promise.resolve(snapshot)
          if (command === 'studio' && args.action === 'queue') return Promise.resolve(job)
          if (command === 'studio' && args.action === 'theme_get') return Promise.resolve(dark)
          if (command === 'studio' && args.action in replies) return Promise.resolve(replies[args.action])
          if (command === 'studio_agent') return Promise.reject('未知命令 studio_agent')
          return Promise.resolve(null)
        },
        listen: () => Promise.resolve(() => {}),
        convertFileSrc: () => '',
      }
    }, [baseSnapshot({ workflows: [sdxs], jobs: [finished] }), unbound, theme, queuedJob,
      { import_workflow: recordedReply('studio.import_workflow', 'imported'), export_asset: recordedReply('studio.export_asset', 'exported') }])
    await openStudio(page, 'images')
    expect(!(await page.getByTestId('studio-no-bridge').count()), 'no preview warning with a bridge')
    await page.getByTestId('run-workflow').click()
    await page.getByRole('button', { name: '导入工作流' }).click()
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'studio' && a.action === 'import_workflow'))
    await goTo(page, 'assets')
    await page.getByTestId('export-asset').first().click()
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'studio' && a.action === 'export_asset'))
    await goTo(page, 'chat')
    await waitText(page, '[data-testid=agent-error]', '未知命令 studio_agent')
    const calls = await page.evaluate(() => window.__calls)
    const studio = (action) => calls.filter(([c, a]) => c === 'studio' && a.action === action).map(([, a]) => a.args)
    expect(studio('hardware').length === 1, 'hardware asked once')
    const queued = studio('queue')
    expect(queued.length === 1 && queued[0].id === 'sdxs-text', `queue ${JSON.stringify(queued)}`)
    expect(queued[0].inputs.prompt === 'A green ceramic vase by a window, soft light, still-life photography', 'default prompt')
    expect(JSON.stringify(studio('import_workflow')) === '[{"path":"/home/owner/flow.json"}]', 'import path from the dialog')
    expect(JSON.stringify(studio('export_asset')) === JSON.stringify([{ id: outputId, path: '/home/owner/out.png' }]), 'export path from the dialog')
    const save = calls.find(([c]) => c === 'plugin:dialog|save')[1]
    expect(JSON.stringify(save.filters) === '[{"name":"png","extensions":["png"]}]', `save filters ${JSON.stringify(save.filters)}`)
    const open = calls.find(([c]) => c === 'plugin:dialog|open')[1]
    expect(JSON.stringify(open.filters[0].extensions) === '["zip","json"]', 'open filters')
  })
}
