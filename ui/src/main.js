import { createApp } from 'vue'
import {
  ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElProgress, ElRadio, ElSelect, ElSkeleton, ElTable, ElTag,
  ElTooltip,
} from 'element-plus'
// Each component's own styles (each pulls in the shared base and the styles
// of the parts it is built from), not the stylesheet of the whole library.
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/config-provider/style/css'
import 'element-plus/es/components/empty/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/input/style/css'
import 'element-plus/es/components/progress/style/css'
import 'element-plus/es/components/radio/style/css'
import 'element-plus/es/components/radio-group/style/css'
import 'element-plus/es/components/radio-button/style/css'
import 'element-plus/es/components/select/style/css'
import 'element-plus/es/components/skeleton/style/css'
import 'element-plus/es/components/table/style/css'
import 'element-plus/es/components/table-column/style/css'
import 'element-plus/es/components/tag/style/css'
import 'element-plus/es/components/tooltip/style/css'
// The stop confirmation (ElMessageBox, called from the overview).
import 'element-plus/es/components/message-box/style/css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles.css'
import App from './App.vue'
import { installMotion } from './motion.js'

const app = createApp(App)
// Only a family's head registers its members: ElRadio brings the radio group
// and button, ElSelect its options, ElTable its columns. Their own exports
// install nothing.
for (const component of [
  ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElProgress, ElRadio, ElSelect, ElSkeleton, ElTable, ElTag,
  ElTooltip,
]) {
  app.use(component)
}
installMotion()
app.mount('#app')
