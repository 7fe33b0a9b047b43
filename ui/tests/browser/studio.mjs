// The studio pages in headless Chromium: every page in both themes at the
// smallest window, the preview's demo studio, and the desktop path through
// a scripted bridge (commands and the native file dialogs).
import { join } from 'node:path'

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
    await page.getByTestId('overview-job').first().waitFor()
    await goTo(page, 'tasks')
    await waitText(page, '[data-testid=job-table]', '显存不足，任务已停止。')
    await waitText(page, '[data-testid=download-table]', 'wan2.2_ti2v_5B_fp16.safetensors')
    await goTo(page, 'assets')
    await page.getByTestId('asset').first().waitFor()
    await goTo(page, 'chat')
    await waitText(page, '[data-testid=transcript]', '最新的任务 job-0003')
    await goTo(page, 'settings')
    await page.locator('#tab-monitor').click()
    await page.getByTestId('gpu-metrics').waitFor()
    await waitText(page, '[data-testid=gpu-metrics]', '24.0 GB')
  })

  await test('studio: clicking run twice quickly queues one job, which runs to its output', async (page) => {
    await openStudio(page, 'images')
    await page.getByTestId('creator-prompt').waitFor()
    await page.getByTestId('run-workflow').dblclick()
    await waitText(page, '[data-testid=studio] [data-testid=notice-success]', '已提交生成任务')
    await waitText(page, '[data-testid=creator-active]', 'job-0004')
    await goTo(page, 'tasks')
    await page.waitForTimeout(300)
    const rows = await page.locator('[data-testid=job-table] .el-table__body tr').filter({ hasText: 'SDXS 文生图' }).count()
    expect(rows === 2, `SDXS rows ${rows}`)
    // The demo job moves on with every 1.2 s snapshot until it completes.
    await goTo(page, 'images')
    await waitText(page, '[data-testid=creator-active]', '已完成')
  })

  await test('studio: a claim switch of an unready workflow warns and a ready one saves', async (page) => {
    await openStudio(page, 'workflows')
    const card = (slug) => page.locator(`[data-source=platform][data-workflow="${slug}"]`)
    await waitText(page, '[data-source=local][data-workflow=wan-i2v]', '缺 1 个模型')
    await card('wan-i2v').getByTestId('claim-switch').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-error]', '请先安装该工作流并补齐全部模型与节点后再开启抢单')
    await card('sdxs-text').getByTestId('claim-switch').click()
    await waitText(page, '[data-testid=studio] [data-testid=notice-success]', '已开启「SDXS 文生图」抢单')
    expect(await card('sdxs-text').locator('.el-switch.is-checked').count() === 1, 'switch stays on')
    await page.locator('[data-source=local][data-workflow=wan-i2v]').getByTestId('open-downloads').click()
    await page.getByTestId('download-dialog').getByText('wan2.2_ti2v_5B_fp16.safetensors').waitFor()
    await page.waitForTimeout(400)
    await page.screenshot({ path: join(shotDir, 'studio-workflows-downloads.png') })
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
    await waitText(page, '[data-testid=local-api-state]', '运行中 · 端口 18700')
    await page.waitForTimeout(1500)
    expect((await port.inputValue()) === '18700', 'kept after the next snapshot')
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

  await test('studio: desktop mode sends the actions and uses the native dialogs', async (page) => {
    await page.addInitScript(() => {
      window.__calls = []
      const snapshot = {
        workflows: [{ id: 'sdxs-text', name: 'SDXS', media: 'image' }],
        models: [], downloads: [], engines: { llama: { running: false } }, local_api: { enabled: false, port: 0 }, roots: {},
        jobs: [{ id: 'j1', workflow: 'sdxs-text', status: 'completed', seed: 9, request: { prompt: 'p', seed: '' }, outputs: [{ id: 'o1', name: 'o1.png', kind: 'image', path: '/r/o1.png', bytes: 10 }] }],
      }
      const dialogs = { 'plugin:dialog|open': '/home/owner/flow.json', 'plugin:dialog|save': '/home/owner/out.png' }
      window.__TESSARIX__ = {
        invoke(command, args) {
          window.__calls.push([command, args])
          if (command in dialogs) return Promise.resolve(dialogs[command])
          if (command === 'get_agent_status') return Promise.resolve({ running: false, bound: false, configured: false, state: 'stopped', device_id: null })
          if (command === 'studio' && args.action === 'snapshot') return Promise.resolve(snapshot)
          if (command === 'studio' && args.action === 'queue') return Promise.resolve({ id: 'j2' })
          if (command === 'studio' && args.action === 'theme_get') return Promise.resolve('dark')
          if (command === 'studio_agent') return Promise.reject('未知命令 studio_agent')
          return Promise.resolve(null)
        },
        listen: () => Promise.resolve(() => {}),
        convertFileSrc: () => '',
      }
    })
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
    expect(JSON.stringify(studio('export_asset')) === '[{"id":"o1","path":"/home/owner/out.png"}]', 'export path from the dialog')
    const save = calls.find(([c]) => c === 'plugin:dialog|save')[1]
    expect(JSON.stringify(save.filters) === '[{"name":"png","extensions":["png"]}]', `save filters ${JSON.stringify(save.filters)}`)
    const open = calls.find(([c]) => c === 'plugin:dialog|open')[1]
    expect(JSON.stringify(open.filters[0].extensions) === '["zip","json"]', 'open filters')
  })
}
