// Fixed tables of the studio workspace: pages, defaults, storage keys and
// the texts the pages share.
export { STUDIO_PAGES } from '../shell.js'

// Workflow pages keep their own selection; the media kind filters the list.
export const WORKFLOW_PAGES = {
  workflows: { kind: null, initial: 'sdxs-text' },
  images: { kind: 'image', initial: 'sdxs-text' },
  video: { kind: 'video', initial: '' },
  audio: { kind: 'audio', initial: '' },
}
export const CREATOR_PAGES = ['video', 'images', 'audio']
export const CLOUD_PAGES = ['images', 'video']

export const TICK_MS = 1200
export const JOB_PAGE_SIZE = 20
export const ASSET_PAGE_SIZE = 24
export const SETUP_FLUSH_MS = 3000
export const READINESS_PASS_MS = 20000
export const READINESS_PAUSE_MS = 16
export const CLOUD_WORKFLOWS_CACHE_MS = 20000
export const MONITOR_PERIOD_MS = 1000
export const MONITOR_MIN_DELAY_MS = 200
export const MONITOR_WINDOW_MS = 60000

export const NO_BRIDGE = '请从桌面应用打开，以连接本机模型与运行环境。'
export const ACTION_FAILED = '操作未完成'
export const CLOUD_WORKFLOWS_FAILED = '获取租户云端工作流失败，请确认设备已绑定租户。'
export const CLAIM_NOT_READY = '请先安装该工作流并补齐全部模型与节点后再开启抢单'
export const CLAIM_SAVE_FAILED = '保存抢单开关失败'
export const NO_GPU_METRICS = '当前驱动未提供 GPU 指标。'
// No card reported at all: said of the machine, not of a driver.
export const NO_GPU = '本机未检测到可读取指标的 GPU。'

export const DEFAULT_PROMPT = 'A green ceramic vase by a window, soft light, still-life photography'
export function defaultRunForm() {
  return {
    prompt: DEFAULT_PROMPT,
    negative: '',
    width: 512,
    height: 512,
    steps: 1,
    seed: '',
    strength: 0.8,
    clip_strength: 0.8,
    denoise: 0.65,
    frames: 73,
    audio_mode: 'generate',
    step_cache: 'off',
    vram_budget: 'auto',
    image: '',
    first_frame: '',
    last_frame: '',
    ref_images: [],
    ref_videos: [],
    ref_audios: [],
    shots: [],
    overrides: {},
  }
}

export const CHAT_CONTEXTS = [1024, 2048, 4096, 8192, 16384]
export const DEFAULT_CHAT_CONTEXT = 2048
// The model library's role of a chat model (a GGUF file).
export const GGUF_ROLE = 'gguf'

export const AGENT_SESSION_KEY = 'gpu-studio-agent-session'
export const AGENT_PLUGINS_KEY = 'gpu-studio-agent-plugins'
export const MCP_SERVER_KEY = 'gpu-studio-mcp-server'
export const DEFAULT_PLUGINS = ['inspector']
export const AGENT_PLUGINS = [
  ['inspector', '会话检查器'],
  ['terminal', '终端沙箱'],
  ['mcp', 'MCP 工具'],
  ['team', '子 Agent 协作'],
]
// The assistant's tools in the owner's words; a tool not named here shows its id.
export const TOOL_LABELS = {
  inspect_installation: '检查工作流运行条件', retry_installation: '重试安装工作流', list_workflows: '列出工作流',
  list_models: '列出本机模型', task_status: '查看任务结果', update_plan: '更新任务计划', run_workflow: '运行工作流',
  device_status: '查看设备状态', runtime_logs: '查看运行日志', order_history: '查询接单记录',
  claimable_workflows: '查看抢单工作流', engine_status: '查看推理引擎状态', check_workflow_deps: '检查工作流依赖',
  check_app_update: '检查更新', control_agent: '控制接单服务', repair_stuck_task: '修复卡住的任务',
  control_engine: '控制推理引擎', set_claimable_workflows: '设置抢单工作流', trigger_app_update: '安装更新',
  agent_session_info: '查看会话信息', terminal: '终端命令', workspace_list: '列出工作区文件',
  workspace_read: '读取工作区文件', workspace_write: '写入工作区文件', mcp_list: '查询 MCP 工具',
  mcp_call: '调用 MCP 工具', delegate_agents: '委派子 Agent',
}
export const QUICK_PROMPTS = [
  ['查看本机工作流', '请列出本机可用的工作流。'],
  ['查看已装模型', '请查看本机模型库，并列出已安装的模型。'],
  ['查看最近任务', '请查询最新的本机工作流任务并告诉我状态。'],
]
export const REMOTE_CONTEXT_DEFAULT = 64000
export const CLOUD_MODEL_CONTEXT_DEFAULT = 128000
export const CLOUD_DEFAULT_MODEL = 'Qwen3.8-Omni-Flash'
// The maker's cloud API; a setting of the build, used when nothing better
// is known.
export const DEFAULT_CLOUD_ORIGIN = 'https://api.tessarix.example.com'

export const ENGINE_INSTALLS = ['comfy-install', 'llama', 'llama-cpu', 'tela', 'sdxs']
// The built-in small model, and what the page says once its preparation has started.
export const BUILTIN_MODEL = 'sdxs'
export const PREPARE_STARTED = '已开始核对本地权重并准备内置小模型，进度见模型库'
export const DATA_ROOTS = [
  ['models', '模型目录'],
  ['runtimes', '运行环境目录'],
  ['results', '生成结果目录'],
]

export const CLOUD_MEDIA_FILTERS = {
  image: ['png', 'jpg', 'jpeg', 'webp'],
  video: ['mp4', 'mov', 'webm'],
  audio: ['mp3', 'wav', 'ogg', 'm4a', 'flac'],
}
export const CLOUD_MEDIA_LIMITS = { image: 9, video: 5, audio: 5 }
// Parameters of a cloud model that the panel never copies into its form.
export const CLOUD_SKIPPED_PARAMS = ['api_config', 'delivery', 'model', 'channel']

export const JOB_STATUS = {
  queued: ['排队中', 'info'],
  pending: ['排队中', 'info'],
  preparing: ['准备中', 'primary'],
  submitting: ['提交中', 'primary'],
  running: ['生成中', 'primary'],
  uncertain: ['待核对', 'warning'],
  completed: ['已完成', 'success'],
  succeeded: ['已完成', 'success'],
  failed: ['失败', 'danger'],
  archive_failed: ['归档失败', 'danger'],
  canceled: ['已取消', 'info'],
  cancelled: ['已取消', 'info'],
}
// A cloud job's status as the owner reads it, its tag type, and whether the
// job has ended (nothing left to cancel).
export const CLOUD_JOB_STATUS = {
  queued: ['排队中', 'info', false],
  running: ['生成中', 'primary', false],
  downloading: ['下载中', 'primary', false],
  done: ['已完成', 'success', true],
  failed: ['失败', 'danger', true],
  canceled: ['已取消', 'info', true],
}
export const DOWNLOAD_STATUS = {
  queued: ['排队中', 'info'],
  running: ['下载中', 'primary'],
  paused: ['已暂停', 'warning'],
  done: ['已完成', 'success'],
  completed: ['已完成', 'success'],
  failed: ['失败', 'danger'],
}

// The download settings the owner edits, with the backend's ranges.
export const DOWNLOAD_FIELDS = [
  ['max_connections', '最大并发数', 1, 16],
  ['min_parallel_mib', '并发起始大小', 16, 1024, 'MiB'],
  ['segment_mib', '单段大小', 4, 64, 'MiB'],
  ['segment_retries', '分段重试次数', 0, 5],
  ['connect_timeout_secs', '连接超时', 3, 60, '秒'],
  ['segment_timeout_secs', '分段超时', 15, 600, '秒'],
  ['single_timeout_minutes', '单路等待超时', 1, 120, '分钟'],
]
export const DOWNLOAD_SOURCES = [
  ['hugging_face', 'Hugging Face'],
  ['model_scope', 'ModelScope'],
]
